// The PowerPC ELF flavours: the hooks records through which the generic ELF
// code reaches the PowerPC specifics, and the four format records that carry
// them ("elf32-powerpc", "elf32-powerpcle", and the VxWorks and FreeBSD
// records, which are used only when named).
#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/generic_slots.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf32.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc-trampolines.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Fills the hooks records with ordinary function calls and the target records with constant
// expressions, so a target record holds just the address of its hooks record. The FreeBSD and
// VxWorks hooks begin as copies of the plain ones and then override fields, so a change to the
// plain set reaches all three. Target records are built in layers, generic ELF slots first and
// PowerPC slots last, and the later layer wins. The hooks may be filled only during dynamic
// initialisation, so static initialisers elsewhere must not rely on their contents.
constexpr uint32_t kPowerPcMachine = 20;
constexpr uint32_t kOldPowerPcMachine = 0x9025;
constexpr uint32_t kCygnusPowerPcMachine = 17;
constexpr uint32_t kFreeBsdOsAbi = 9;

constexpr uint32_t kPlainProperties = 0x033e5078;
constexpr uint32_t kVxWorksProperties = 0x033e4ef8;

// Erases a hook's signature so that differently typed functions fit one field type. The compiler
// no longer checks the match, so whoever calls the hook must first cast it back to the function's
// exact type.
template <typename F>
zem_elf_opaque_hook opaque(F function) {
  return reinterpret_cast<zem_elf_opaque_hook>(function);
}

// The words shared by the three PowerPC flavours.
zem_elf_target_hooks plain_hooks() {
  // Starting from the generic ELF32 hooks means that a field not assigned below keeps its generic
  // value.
  zem_elf_target_hooks h = zem_elf32_base_hooks();
  h.arch = ZEM_ARCH_POWERPC;
  h.format_id = ZEM_ELF_POWERPC_ID;
  h.machine_code = kPowerPcMachine;
  // The maximum and common page sizes are 64 KB, sixteen times the 4 KB minimum.
  h.max_page_size = 0x10000;
  h.min_page_size = 0x1000;
  h.common_page_size = 0x10000;
  h.rela_to_howto = ppc_elf_rela_to_howto;
  h.object_accepted = ppc_elf_object_accepted;
  h.section_from_header = ppc_elf_section_from_header;
  h.section_flags_from_header = ppc_elf_section_flags_from_header;
  h.special_section_of = ppc_elf_special_section_of;
  h.section_from_program_header = zem_elf_sections_from_program_header;
  h.fake_section_header = ppc_elf_fake_section_header;
  h.begin_write = ppc_elf_begin_write;
  h.finish_write = ppc_elf_finish_write;
  h.extra_program_headers = ppc_elf_extra_program_headers;
  h.adjust_segment_map = ppc_elf_adjust_segment_map;
  // Hooks assigned without opaque() are checked against the field's type, while a changed
  // signature in a wrapped one compiles silently.
  h.section_flag_keyword = opaque(ppc_elf_section_flag_keyword);
  h.discarded_action = opaque(ppc_elf_discarded_action);
  h.section_written_by_backend = opaque(ppc_elf_section_written_by_backend);
  h.relocate_section = opaque(ppc_elf_relocate_section);
  h.merge_indirect_symbol = opaque(ppc_elf_merge_indirect_symbol);
  h.dynamic_section_flags = 0x104103;
  h.scan_relocs = opaque(ppc_elf_scan_relocs);
  h.scan_relocs_loaded_only = true;
  h.adjust_added_symbol = opaque(ppc_elf_adjust_added_symbol);
  h.gc_reloc_target = opaque(ppc_elf_gc_reloc_target);
  h.gc_release_counts = opaque(ppc_elf_gc_release_counts);
  h.lay_out_dynamic_sections = opaque(ppc_elf_lay_out_dynamic_sections);
  h.complete_dynamic_sections = opaque(ppc_elf_complete_dynamic_sections);
  h.make_dynamic_sections = opaque(ppc_elf_make_dynamic_sections);
  h.settle_dynamic_symbol = opaque(ppc_elf_settle_dynamic_symbol);
  h.complete_dynamic_symbol = opaque(ppc_elf_complete_dynamic_symbol);
  h.symbol_hash_filter = opaque(ppc_elf_symbol_hash_filter);
  h.dynamic_reloc_class = ppc_elf_dynamic_reloc_class;
  h.plt_entry_address = ppc_elf_plt_entry_address;
  h.reloc_target_section = zem_elf_reloc_target_section;
  h.alt_machine_code = kOldPowerPcMachine;
  h.alt_machine_code_2 = kCygnusPowerPcMachine;
  h.property_bits = kPlainProperties;
  h.read_core_status_note = ppc_elf_read_core_status_note;
  h.read_core_process_note = ppc_elf_read_core_process_note;
  h.write_core_note = ppc_elf_write_core_note;
  return h;
}

zem_elf_target_hooks freebsd_hooks() {
  zem_elf_target_hooks hooks = plain_hooks();
  hooks.os_abi = kFreeBsdOsAbi;
  return hooks;
}

zem_elf_target_hooks vxworks_hooks() {
  zem_elf_target_hooks hooks = plain_hooks();
  hooks.got_header_size = 12;
  // This replaces the whole property word rather than adding bits to the plain one, so a bit
  // changed in kPlainProperties has to be considered here separately.
  hooks.property_bits = kVxWorksProperties;
  hooks.special_section_of = ppc_elf_vxworks_special_section_of;
  // This takes the place of the plain hook set by plain_hooks(), as do the special-section and
  // finish-write overrides; the plain functions are no longer reached through these fields.
  hooks.adjust_added_symbol = opaque(ppc_elf_vxworks_adjust_added_symbol);
  hooks.adjust_output_symbol = opaque(ppc_elf_vxworks_adjust_output_symbol);
  hooks.finish_write = ppc_elf_vxworks_finish_write;
  hooks.write_input_relocs = opaque(ppc_elf_vxworks_write_input_relocs);
  return hooks;
}

// The ELF reading and writing operations every PowerPC record shares with
// the generic ELF32 records. Until the ELF linker fills the link slots,
// they hold the library's generic linker.
constexpr zem_target_record elf_base_record(const char *name, zem_byte_order order,
                                            uint8_t priority) {
  // The calls apply from the inside out: base record, reading slots, generic linker, then writing
  // slots.
  return zem_elf32_with_writing_slots(zem_with_generic_linker(
      zem_elf32_with_reading_slots(zem_elf32_base_record(name, order, priority))));
}

// The PowerPC slots over the ELF ones.
constexpr zem_target_record powerpc_record(zem_target_record r, const zem_elf_target_hooks *hooks,
                                           const zem_target_record *opposite) {
  // The ELF linker slots go in before the PowerPC assignments, so that entries such as
  // new_link_hash_table end up with the PowerPC function.
  r = zem_elf32_with_linker_slots(r);
  r.new_link_hash_table = ppc_elf_new_link_table;
  r.prepare_object = ppc_elf_prepare_object;
  r.merge_file_private_data = ppc_elf_merge_file_private_data;
  r.set_file_private_flags = ppc_elf_set_file_private_flags;
  r.howto_for_code = ppc_elf_howto_for_code;
  r.howto_for_name = ppc_elf_howto_for_name;
  r.make_synthetic_symbols = ppc_elf_make_synthetic_symbols;
  r.relax_one_section = ppc_elf_relax_section;
  // Null for a flavour that has no twin of the other byte order.
  r.opposite_endian_target = opposite;
  r.backend_data = hooks;
  return r;
}

}  // namespace

zem_elf_target_hooks ppc_elf_hooks = plain_hooks();
zem_elf_target_hooks ppc_elf_freebsd_hooks = freebsd_hooks();
zem_elf_target_hooks ppc_elf_vxworks_hooks = vxworks_hooks();

// The big- and little-endian records point at each other. Constant initialisation still works
// because only addresses are taken, never contents. Both share one hooks record, so nothing in
// ppc_elf_hooks may depend on byte order.
constinit const zem_target_record zem_elf32_powerpc_target =
    powerpc_record(elf_base_record("elf32-powerpc", ZEM_ENDIAN_BIG, 1), &ppc_elf_hooks,
                   &zem_elf32_powerpcle_target);
constinit const zem_target_record zem_elf32_powerpcle_target =
    powerpc_record(elf_base_record("elf32-powerpcle", ZEM_ENDIAN_LITTLE, 1), &ppc_elf_hooks,
                   &zem_elf32_powerpc_target);
// The lambda runs at compile time and patches two slots after powerpc_record has set them; done
// earlier, the patches would be overwritten.
constinit const zem_target_record ppc_elf32_powerpc_vxworks_target = [] {
  zem_target_record r = powerpc_record(elf_base_record("elf32-powerpc-vxworks", ZEM_ENDIAN_BIG, 1),
                                       &ppc_elf_vxworks_hooks, nullptr);
  // Uses the generic PLT naming in place of the glink stub reader that the other three records
  // keep.
  r.make_synthetic_symbols = zem_elf_make_plt_symbols;
  r.new_link_hash_table = ppc_elf_vxworks_new_link_table;
  return r;
}();
constinit const zem_target_record ppc_elf32_powerpc_freebsd_target = powerpc_record(
    elf_base_record("elf32-powerpc-freebsd", ZEM_ENDIAN_BIG, 0), &ppc_elf_freebsd_hooks, nullptr);
