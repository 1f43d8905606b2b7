// File and library search: the library search directories, the accepted
// architecture names, opening one candidate input with its compatibility
// checks, searching for libraries, and finding linker script files.
#pragma once

#include "qv/link/linkengine.h"

struct lang_input_node;

struct search_dir_entry {
  search_dir_entry *next;
  char *name;
  bool from_command_line;
};

// The search directories in order of addition.
extern search_dir_entry *search_dirs_head;

// Finds and opens the statement's file, searching when it asks for it;
// reports a missing file and marks the statement (and the input flags).
void search_find_library(lang_input_node *node);
// One search over the directories with an architecture name, prefix and suffix.
bool search_open_in_dirs(const char *arch, lang_input_node *node, const char *prefix,
                         const char *suffix);
// Opens one candidate path for the statement; true when it is accepted.
bool search_try_open_input(const char *path, lang_input_node *node);
// The printable name of the output machine.
const char *search_output_machine_name();

// Forgets the directories and architecture names (tests).
void search_reset();
