// Printing the linker's objects for the message formatter.
#include "qv/msg/msg_objects.h"

#include <cinttypes>
#include <cstdlib>

#include "demangle/demangle.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "support/filenames.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

// Turns linker objects into message text, written piece by piece to the caller's stream. Files,
// sections and relocations are read straight from their records, while input statements and script
// positions go through this table of function pointers, which starts out null. The source-position
// lookup prints nothing on success and hands its result back in a structure.
msg_script_printers msg_script_objects = {};

bool msg_is_member_of_real_archive(const zem_file *file) {
  return file->containing_archive != nullptr && !file->containing_archive->is_thin_archive;
}

void msg_print_file(FILE *stream, const zem_file *file) {
  if (file == nullptr)
    std::fprintf(stream, _("%s generated"), qv_program_name);
  else if (msg_is_member_of_real_archive(file))
    std::fprintf(stream, "%s(%s)", file->containing_archive->file_name, file->file_name);
  else
    std::fputs(file->file_name, stream);
}

void msg_print_section(FILE *stream, const zem_section_record *section) {
  std::fputs(section->name, stream);
  if (const char *group = zem_section_group_name(section)) std::fprintf(stream, "[%s]", group);
}

void msg_print_input_node(FILE *stream, const lang_input_node *node) {
  if (msg_script_objects.input_node != nullptr) msg_script_objects.input_node(stream, node);
}

void msg_print_reloc(FILE *stream, const zem_reloc_record *reloc) {
  // Goes through msg_fprintf because %v is this formatter's own directive: an addend of 16 comes
  // out as "+0x10".
  msg_fprintf(stream, "%s+0x%v (type %s)", (*reloc->symbol_slot)->name, reloc->addend,
              reloc->howto->name);
}

void msg_print_script_position(FILE *stream, const exp_node *node) {
  if (msg_script_objects.script_position != nullptr)
    msg_script_objects.script_position(stream, node);
}

void msg_print_symbol(FILE *stream, const char *name) {
  if (name == nullptr || *name == '\0') {
    std::fputs(_("no symbol"), stream);
    return;
  }
  if (qv_demangling) {
    // The demangled text is a heap string that must be freed here; null means there is none, and
    // the raw name is printed below.
    if (char *demangled = zem_demangle_symbol(qv_link_params.output, name, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI)) {
      std::fputs(demangled, stream);
      std::free(demangled);
      return;
    }
  }
  std::fputs(name, stream);
}

bool msg_find_source_position(zem_file *file, zem_section_record *section, uint32_t offset,
                              msg_source_position *where) {
  // The %F ends the program inside msg_einfo, so the lookup below runs only once the symbols are
  // loaded.
  if (!zem_ensure_symbols_loaded(file)) msg_einfo(_("%B%F: could not read symbols: %E\n"), file);
  uint32_t line = 0;
  // The line number goes through a local, so where->line keeps its old value when the lookup
  // fails; source and function are filled in directly.
  if (!file->target->find_source_line(file, file->symbols, section, offset, &where->source,
                                      &where->function, &line, nullptr))
    return false;
  where->line = line;
  return true;
}
