// The stabs of a regular input, handed to the link's stabs merger as the
// input is added.
#include "zem/elflink/elflink-add-stabs.h"

#include <cctype>
#include <cstring>

#include "zem/core/section.h"
#include "zem/core/stabs.h"
#include "zem/elflink/elflink.h"

namespace {

// ".stab", or ".stab." followed by a digit.
bool is_stab_section_name(const char *name) {
  if (std::strncmp(name, ".stab", 5) != 0) return false;
  return name[5] == '\0' ||
         (name[5] == '.' && std::isdigit(static_cast<unsigned char>(name[6])) != 0);
}

}  // namespace

bool elf_merge_input_stabs(zem_file *file, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || (file->file_flags & ZEM_F_DYNAMIC) != 0 || params->traditional_format ||
      params->strip == 1 || params->strip == 3)
    return true;
  zem_section_record *strings = zem_find_section(file, ".stabstr");
  if (strings == nullptr) return true;
  // The unit string base runs on across the stab sections of one input.
  uint32_t string_offset = 0;
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    if (!is_stab_section_name(s->name) || (s->flags & ZEM_SEC_MERGE) != 0 ||
        (s->output_section != nullptr && zem_is_abs_section(s->output_section)))
      continue;
    zem_elf_section_extra *extra = zem_elf_section_data(s);
    if (extra == nullptr) continue;
    auto **info = reinterpret_cast<zem_stab_section_info **>(&extra->edit_info);
    if (!_zem_stabs_merge_input(file, &table->stab_info, s, strings, info, &string_offset))
      return false;
    if (*info != nullptr) s->info_type = ZEM_INFO_STABS;
  }
  return true;
}
