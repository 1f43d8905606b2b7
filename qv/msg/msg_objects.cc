// Printing the linker's objects for the message formatter.
#include "qv/msg_objects.h"

#include <cinttypes>
#include <cstdlib>

#include "demangle/demangle.h"
#include "qv/config.h"
#include "qv/linkengine.h"
#include "qv/qvexp.h"
#include "qv/qvlang.h"
#include "qv/qvlex.h"
#include "qv/qvmsg.h"
#include "support/filenames.h"
#include "zem/elf.h"
#include "zem/file.h"
#include "zem/linker.h"
#include "zem/reloc.h"
#include "zem/section.h"
#include "zem/symbols.h"
#include "zem/target.h"
#include "zem/zem.h"

namespace {

bool is_member_of_real_archive(const zem_file *file) {
  return file->containing_archive != nullptr && !file->containing_archive->is_thin_archive;
}

// The name of the section group an ELF section is a member of (a group
// section itself names none). This system has no COFF-flavour formats, so
// no section carries COFF COMDAT information.
const char *group_name_of(const zem_section_record *section) {
  const zem_file *owner = section->owner;
  if (owner == nullptr || owner->target->flavour != ZEM_FLAVOUR_ELF) return nullptr;
  const auto *extra = static_cast<const zem_elf_section_extra *>(section->format_section_data);
  if (extra == nullptr || extra->next_in_group == nullptr || (section->flags & ZEM_SEC_GROUP))
    return nullptr;
  return extra->group.name;
}

}  // namespace

void msg_print_file(FILE *stream, const zem_file *file) {
  if (file == nullptr)
    std::fprintf(stream, _("%s generated"), qv_program_name);
  else if (is_member_of_real_archive(file))
    std::fprintf(stream, "%s(%s)", file->containing_archive->file_name, file->file_name);
  else
    std::fputs(file->file_name, stream);
}

void msg_print_section(FILE *stream, const zem_section_record *section) {
  std::fputs(section->name, stream);
  if (const char *group = group_name_of(section)) std::fprintf(stream, "[%s]", group);
}

void msg_print_input_node(FILE *stream, const lang_input_node *node) {
  bool member = node->file != nullptr && is_member_of_real_archive(node->file);
  if (member) std::fprintf(stream, "(%s)", node->file->containing_archive->file_name);
  std::fputs(node->sym_name, stream);
  if (!member && fname_compare(node->sym_name, node->file_name) != 0)
    std::fprintf(stream, " (%s)", node->file_name);
}

void msg_print_reloc(FILE *stream, const zem_reloc_record *reloc) {
  msg_fprintf(stream, "%s+0x%v (type %s)", (*reloc->symbol_slot)->name, reloc->addend,
              reloc->howto->name);
}

void msg_print_script_position(FILE *stream, const exp_node *node) {
  const char *file = node ? node->file : scan_input_name();
  unsigned line = node ? node->line : scan_line_number;
  if (file) std::fprintf(stream, "%s:%u", file, line);
}

void msg_print_symbol(FILE *stream, const char *name) {
  if (name == nullptr || *name == '\0') {
    std::fputs(_("no symbol"), stream);
    return;
  }
  if (qv_demangling) {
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
  if (!zem_ensure_symbols_loaded(file)) msg_einfo(_("%B%F: could not read symbols: %E\n"), file);
  uint32_t line = 0;
  if (!file->target->find_source_line(file, file->symbols, section, offset, &where->source,
                                      &where->function, &line, nullptr))
    return false;
  where->line = line;
  return true;
}
