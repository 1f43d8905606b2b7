// The generic ELF32 targets: their hooks record, the generic relocation
// description and the symbol adder that refuses relocatable inputs of an
// unknown machine.
#include "zem/elf/elf32.h"

#include "zem/core/errors.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/elf/elf-known-sections.h"

namespace {

// Immutable and shared: each relocation the generic target describes points at this one object, so
// the address alone carries no information about the relocation type.
constexpr zem_howto_record kUnknownHowto = {
    0, 0, 0, 0, false, 0, OVERFLOW_NONE, nullptr, "UNKNOWN", false, 0, 0, false,
};

// Ignores its arguments and puts each dynamic relocation in class 0, so no class sets one apart
// from another.
int ordinary_reloc_class(const zem_link_params *, const zem_section_record *,
                         const zem_elf_reloc_record *) {
  return 0;
}

// The base hooks have to be copied first, because the assignments below then add to or replace
// what they hold. Being constexpr lets the global record be built at compile time.
constexpr zem_elf_target_hooks generic_hooks() {
  zem_elf_target_hooks h = zem_elf32_base_hooks();
  h.arch = ZEM_ARCH_UNKNOWN;
  h.format_id = ZEM_ELF_GENERIC_ID;
  h.machine_code = 0;
  h.os_abi = 0;
  // With a page size of 1 each address is already a multiple of the page, so rounding to a page
  // changes nothing.
  h.max_page_size = 1;
  h.min_page_size = 1;
  h.common_page_size = 1;
  // One function can serve both the RELA and REL slots because it never looks at the ELF entry.
  h.rela_to_howto = zem_elf_generic_info_to_howto;
  h.rel_to_howto = zem_elf_generic_info_to_howto;
  h.section_from_header = zem_elf_create_input_section;
  h.special_section_of = zem_elf_find_special_section;
  h.dynamic_reloc_class = ordinary_reloc_class;
  h.property_bits = 0x01184038;
  return h;
}

// Section callback; `found` is the caller's bool. It is only ever raised, so sections without
// relocations that come later cannot hide an earlier hit.
void report_relocations(zem_file *handle, zem_section_record *section, void *found) {
  if (!(section->flags & ZEM_SEC_RELOC)) return;
  _zem_emit_message(zem_translate("%B: Relocations in generic ELF (EM: %d)"), handle,
                    static_cast<int>(zem_elf_data(handle)->file_header.e_machine));
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  *static_cast<bool *>(found) = true;
}

}  // namespace

constinit zem_elf_target_hooks zem_elf32_generic_hooks = generic_hooks();

bool zem_elf_generic_info_to_howto(zem_file *, zem_reloc_record *reloc, zem_elf_reloc_record *) {
  reloc->howto = &kUnknownHowto;
  return true;
}

// The scan runs before the generic adder, so a refused file adds no symbols to the link. The
// callback has already set the error by the time false is returned.
bool zem_elf_generic_add_symbols(zem_file *handle, zem_link_params *params) {
  bool found = false;
  zem_map_over_sections(handle, report_relocations, &found);
  if (found) return false;
  return _zem_generic_add_file_symbols(handle, params);
}

zem_line_number *_zem_elf_get_lineno(zem_file *, zem_symbol_record *) {
  ZEM_ABORT("zem/elf", "_zem_elf_get_lineno");
}
