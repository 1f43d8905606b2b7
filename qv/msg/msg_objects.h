// How the message formatter prints the objects its directives name: files,
// sections, places in code, input statements, relocations, script positions
// and symbols. Kept apart from the directive machinery because each reaches
// into another layer (the object-file library, the statement tree, the
// expression nodes and the demanglers).
#pragma once

#include <cstdint>
#include <cstdio>

struct zem_file;
struct zem_section_record;
struct zem_reloc_record;
struct lang_input_node;
struct exp_node;

// %B: "PROG generated" for null, "archive(member)" for a member of an
// archive that is not thin, otherwise the file name.
void msg_print_file(FILE *stream, const zem_file *file);
// %A: the section's name, then its group's name in brackets when it has one.
void msg_print_section(FILE *stream, const zem_section_record *section);
// %I: an input-file statement.
void msg_print_input_node(FILE *stream, const lang_input_node *node);
// %R: "SYMBOL+0xADDEND (type NAME)".
void msg_print_reloc(FILE *stream, const zem_reloc_record *reloc);
// %S: "FILE:LINE" of an expression node, or of the scanner's position for null.
void msg_print_script_position(FILE *stream, const exp_node *node);
// %T: the symbol's name, demangled when demangling is on.
void msg_print_symbol(FILE *stream, const char *name);

// The source file, function and line of a place in code, from the file's
// debugging information.
struct msg_source_position {
  const char *source = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
};
// Loads the file's symbols (fatal when they cannot be read) and asks its
// format for the position; false when nothing is known.
bool msg_find_source_position(zem_file *file, zem_section_record *section, uint32_t offset,
                              msg_source_position *where);
