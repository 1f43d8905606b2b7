// The library's start-up: the format-neutral code and the ELF format reach
// the records and the services of the layers above them through what is
// installed here.
#include "zem/targets/target_list.h"

#include "zem/dwarf/dwarf2.h"
#include "zem/dwarf/elf-lines.h"
#include "zem/dwarf/stabs-lines.h"
#include "zem/elf/elf-compression.h"
#include "zem/elf/elf-services.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Start-up connects the lower layers to the higher ones by filling global tables with function
// pointers and record addresses, so that the lower code needs no direct reference upward.
// zem_initialise does this in one pass of plain assignments and one registration call, and has no
// failure result. The adapter here fits the DWARF line lookup to the XCOFF hook's shorter argument
// list.
bool xcoff_dwarf_locate(zem_file *input, zem_symbol_record **symbols, zem_section_record *section,
                        uint32_t offset, const char **file, const char **function, uint32_t *line,
                        uint32_t *discriminator, void **state) {
  return dwarf2_locate_nearest_line(input, symbols, nullptr, section, offset, file, function, line,
                                    discriminator, dwarf2_section_names, 0, state);
}

// The first four entries serve DWARF and the last two stabs. They are matched to members by
// position, so a reordering of the struct needs the same change here.
constexpr xcoff_dwarf_hooks kXcoffDwarfHooks = {xcoff_dwarf_locate,
                                                dwarf2_debug_info_address_shift,
                                                dwarf2_next_inliner_level,
                                                dwarf2_release_debug_state,
                                                _zem_stabs_locate_line,
                                                _zem_stabs_release_line_info};

}  // namespace

void zem_initialise() {
  // The registry is assigned by value, but its pointers lead to static tables, so nothing has to
  // be kept alive for it.
  zem_targets = zem_target_list_registry();
  zem_compression_elf = zem_elf_compression_ops;
  // This replaces the whole service table at once. A member left out of the braces would become
  // null and not keep an earlier value.
  zem_elf_upper = {dwarf_elf_nearest_line,
                   dwarf_elf_line_of_symbol,
                   dwarf_elf_inliner_info,
                   dwarf_elf_release_debug_state,
                   _zem_elf_eh_frame_section_offset,
                   zem_elf_output_symbol_index};
  xcoff_register_dwarf_hooks(&kXcoffDwarfHooks);
}
