// How the message formatter prints the objects its directives name: files,
// sections, places in code, input statements, relocations, script positions
// and symbols. Kept apart from the directive machinery because each reaches
// into another layer (the object-file library and the demanglers; the
// statement tree and the expression nodes through the printers that the
// script language installs).
#pragma once

#include <cstdint>
#include <cstdio>

struct zem_file;
struct zem_section_record;
struct zem_reloc_record;
struct lang_input_node;
struct exp_node;

// Whether a file is a member of an archive that is not thin (messages name
// such a member with its archive).
bool msg_is_member_of_real_archive(const zem_file *file);
// %B: "PROG generated" for null, "archive(member)" for a member of an
// archive that is not thin, otherwise the file name.
void msg_print_file(FILE *stream, const zem_file *file);
// %A: the section's name, then its group's name in brackets when it has one.
void msg_print_section(FILE *stream, const zem_section_record *section);
// %I: an input-file statement (nothing before the printers are installed).
void msg_print_input_node(FILE *stream, const lang_input_node *node);
// %R: "SYMBOL+0xADDEND (type NAME)".
void msg_print_reloc(FILE *stream, const zem_reloc_record *reloc);
// %S: "FILE:LINE" of an expression node, or of the scanner's position for
// null (nothing before the printers are installed).
void msg_print_script_position(FILE *stream, const exp_node *node);

// The printers of the script language's objects, installed by the script
// language when it sets up its statement tree.
struct msg_script_printers {
  void (*input_node)(FILE *stream, const lang_input_node *node);
  void (*script_position)(FILE *stream, const exp_node *node);
};
extern msg_script_printers msg_script_objects;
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
