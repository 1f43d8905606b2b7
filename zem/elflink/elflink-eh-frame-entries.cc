// The scan of compact `.eh_frame_entry` sections of every input, run once
// the inputs are open when the link asks for the compact header form.
#include <cstring>

#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"

bool zem_elf_scan_eh_frame_entries(zem_file *, zem_link_params *params) {
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    zem_elf_reloc_walk walk{};
    if (!elf_open_reloc_walk(&walk, params, input)) return false;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0) continue;
      // A section whose relocations cannot be read is left out.
      if (!elf_load_walk_relocs(&walk, params, input, s)) continue;
      _zem_elf_parse_eh_frame_entry(params, s, &walk);
      zem_elf_release_section_relocs(s, walk.relocs);
      walk.relocs = walk.current = walk.end = nullptr;
    }
    // Only the walk's symbols are held now; the absolute section stands for none.
    elf_close_reloc_walk_for_section(&walk, &zem_abs_section);
  }
  return true;
}
