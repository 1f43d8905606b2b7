// Input files: opening every input statement of the tree, recognising it,
// adding its symbols to the link (whole objects, wanted archive members,
// groups searched until nothing new is pulled in) and reading files that are
// no object files as linker scripts in place.
#pragma once

#include <vector>

#include "qv/script/qvlang.h"

struct zem_file;
struct zem_section_record;
struct zem_reloc_record;

// Open modes of a walk (bits): inside a group, and after plugins added files.
enum : unsigned { LANG_OPEN_NORMAL = 0, LANG_OPEN_FORCE = 1, LANG_OPEN_RESCAN = 2 };

// Walks the list from `first` and loads every input it meets.
void lang_open_input_files(lang_node *first, unsigned mode);
// Loads one input; `place` receives the statements of a file read as a
// script (none: such a file is an error). False when adding symbols failed.
bool load_symbols(lang_input_node *node, lang_node_list *place);
// The input statement named `name`, made (and loaded) when there is none.
lang_input_node *lang_find_input_by_name(const char *name);
// Makes the node's opened object part of the link.
void lang_add_to_link(lang_input_node *node);
// Records the libraries of --exclude-libs (split at ',' and ':').
void lang_note_excluded_libs(const char *text);
// True when --exclude-libs names the archive (by its base name, with or
// without ".a"), or says ALL.
bool lang_is_excluded_library(const char *archive_name);

// Set when an input was not found; the walk of the root list then ends the
// link (every missing file is reported first).
extern bool lang_input_missing;

// The plugin insertion point the driver chose, cleared when a walk reaches it.
extern lang_input_node *lang_plugin_insert_point;

// Loads the file's symbols; fatal when they cannot be read.
void qv_load_symbols_or_die(zem_file *file);
// Reads a section's relocations (null-terminated) into `relocs`; empty when
// it has none; fatal when they cannot be read.
void qv_read_relocs_or_die(zem_file *file, zem_section_record *section,
                           std::vector<zem_reloc_record *> *relocs);

// Forgets the excluded-library list and the loaded-chain tail (tests).
void inputs_reset();
