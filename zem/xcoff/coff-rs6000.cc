// The two XCOFF format records ("aixcoff-rs6000" in the target list and
// "xcoff-powermac" outside it) and the constant backend records through
// which the generic COFF code reaches every XCOFF specific.
#include <cstdlib>

#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/xcoff/xcoff.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Connects the generic COFF and library code to the XCOFF routines through constant tables of
// functions and sizes. A target record supplies the operations on a file and points to a backend
// record, which supplies the decoders, encoders, record sizes and linker constants. Two targets
// are built by the same two constexpr builders, so they share their routines and differ in name,
// architecture, machine and rtinit size. The small functions ahead of the tables answer hooks for
// which XCOFF needs a fixed value or a simple test.
bool xcoff_no_long_section_names(zem_file *, int) { return false; }
bool xcoff_symbol_name_in_debug(zem_file *, const xcoff_symbol_entry *entry) {
  return xcoff_is_debug_class(entry->n_sclass);
}
bool xcoff_output_has_begun(zem_file *handle) { return handle->output_has_begun; }
// Nothing remains to be done at this point of the link, so the hook just reports success.
bool xcoff_link_finish_hook(zem_file *, zem_link_params *) { return true; }
// No name counts as a local label, whatever its spelling.
bool xcoff_is_local_label(zem_file *, const char *) { return false; }
// 0xffff itself marks an overflow header, so it already overflows.
bool xcoff_line_count_overflows(zem_file *, uint32_t count) { return count > 0xfffe; }
// Relocation counts have the same limit as line counts: 0xfffe still fits the header, and 0xffff
// needs an overflow header.
bool xcoff_reloc_count_overflows(zem_file *, uint32_t count) { return count > 0xfffe; }
// The loader symbols directly follow the 32-byte loader header.
uint32_t xcoff_loader_symbols_offset(zem_file *, const xcoff_loader_header *) { return 32; }
uint32_t xcoff_loader_relocs_offset(zem_file *, const xcoff_loader_header *header) {
  // The relocations follow the symbols, at 24 bytes each: three symbols put them at 32 + 72 = 104.
  // The 32 and 24 must agree with the loader sizes in the backend record.
  return 32 + 24 * header->l_nsyms;
}

// The global-linkage code: load the function descriptor's address through
// the TOC, save the TOC, load the entry point and the callee's TOC, branch.
constexpr uint32_t kGlueCode[9] = {0x81820000, 0x90410014, 0x800c0000, 0x804c0004, 0x7c0903a6,
                                   0x4e800420, 0x00000000, 0x000c8000, 0x00000000};

// Frees what a handle's XCOFF data holds on the heap, then the archive state.
bool xcoff_release_format_data(zem_file *handle) {
  // The flavour test matters because format_data is read as XCOFF data below. Handles that fail
  // any of the three tests go to the archive teardown instead.
  if (handle->kind == ZEM_KIND_OBJECT && handle->format_data != nullptr &&
      handle->target->flavour == ZEM_FLAVOUR_XCOFF) {
    xcoff_file_data *data = xcoff_data(handle);
    coff_release_line_info(handle);
    free(data->external_symbols);
    // Each pointer is cleared after its free, so a second call finds null, which free ignores.
    data->external_symbols = nullptr;
    free(data->strings);
    data->strings = nullptr;
    free(data->debug_strings);
    data->debug_strings = nullptr;
    for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
      // The cached block itself is not freed, because the relocation reader takes it from the
      // handle's pool; the arrays it points to are released here.
      auto *cached = static_cast<coff_section_data *>(s->format_section_data);
      if (cached != nullptr) {
        // These are the entries that coff_read_internal_relocs cached, so whatever is stored there
        // must come from the heap.
        free(cached->relocs);
        cached->relocs = nullptr;
        free(cached->contents);
        cached->contents = nullptr;
      }
    }
    // An object handle is finished here and does not reach the archive teardown.
    return true;
  }
  return _zem_archive_teardown(handle);
}

constexpr xcoff_backend_record backend_record(zem_arch_family architecture, uint32_t machine,
                                              uint32_t rtinit_size) {
  // Value initialisation leaves members that are not assigned below at zero or null.
  xcoff_backend_record b{};
  b.decode_aux_entry = xcoff_decode_aux_entry;
  b.decode_symbol = xcoff_decode_symbol;
  b.decode_line_entry = xcoff_decode_line_entry;
  b.encode_aux_entry = xcoff_encode_aux_entry;
  b.encode_symbol = xcoff_encode_symbol;
  b.encode_line_entry = xcoff_encode_line_entry;
  b.encode_reloc = xcoff_encode_reloc;
  b.encode_file_header = xcoff_encode_file_header;
  b.encode_aux_header = xcoff_encode_aux_header;
  b.encode_section_header = xcoff_encode_section_header;
  b.file_header_size = XCOFF_FILE_HEADER_SIZE;
  b.aux_header_size = XCOFF_AUX_HEADER_SIZE;
  b.section_header_size = XCOFF_SECTION_HEADER_SIZE;
  b.symbol_size = XCOFF_SYMBOL_SIZE;
  b.aux_size = XCOFF_SYMBOL_SIZE;
  // The relocation reader steps through the raw records by this size and hands each one to
  // decode_reloc, so the size and the decoder must describe the same layout.
  b.reloc_size = XCOFF_RELOC_SIZE;
  b.line_size = XCOFF_LINE_SIZE;
  b.file_name_length = XCOFF_FILE_NAME_LENGTH;
  b.long_file_names = true;
  b.long_section_names = false;
  // The setter refuses the request, which keeps long_section_names false.
  b.set_long_section_names = xcoff_no_long_section_names;
  b.default_section_alignment = 3;
  b.force_names_in_strings = false;
  b.debug_string_prefix_length = 2;
  b.max_sections = 32768;
  b.decode_file_header = xcoff_decode_file_header;
  b.decode_aux_header = xcoff_decode_aux_header;
  b.decode_section_header = xcoff_decode_section_header;
  b.decode_reloc = xcoff_decode_reloc;
  b.magic_ok = xcoff_magic_ok;
  b.choose_architecture = xcoff_choose_architecture;
  b.setup_file_data = xcoff_setup_file_data;
  b.section_flags_from_type = xcoff_section_flags_from_type;
  b.apply_overflow_header = xcoff_apply_overflow_header;
  b.read_symbols = coff_read_symbols;
  b.symbol_name_in_debug = xcoff_symbol_name_in_debug;
  b.pointerize_aux = xcoff_pointerize_aux;
  b.print_aux = xcoff_print_aux;
  b.compute_file_positions = coff_compute_section_file_positions;
  // The result can be null for types above 27, so users of this hook have to test it.
  b.reloc_type_to_howto = xcoff_howto_of_entry;
  b.output_has_begun = xcoff_output_has_begun;
  b.link_finish = xcoff_link_finish_hook;
  // 0x1DF is the file magic of 32-bit XCOFF, and both backends carry it.
  b.magic = 0x1DF;
  b.architecture = architecture;
  b.machine = machine;
  b.decode_loader_header = xcoff_decode_loader_header;
  b.encode_loader_header = xcoff_encode_loader_header;
  b.decode_loader_symbol = xcoff_decode_loader_symbol;
  b.encode_loader_symbol = xcoff_encode_loader_symbol;
  b.decode_loader_reloc = xcoff_decode_loader_reloc;
  b.encode_loader_reloc = xcoff_encode_loader_reloc;
  // The two loader offset functions repeat the header and symbol sizes as literals, so a change
  // here must be made there too.
  b.loader_header_size = 32;
  b.loader_symbol_size = 24;
  b.loader_reloc_size = 12;
  // A function descriptor is three 32-bit words: entry point, TOC address and environment. The
  // glue code loads the first two, at offsets 0 and 4.
  b.function_descriptor_size = 12;
  b.small_aux_header_size = XCOFF_SMALL_AUX_HEADER_SIZE;
  b.loader_version = 1;
  // Points to a separate record with the same contents as table row 0, so comparing its address
  // with that row's would not match.
  b.dynamic_reloc_howto = &xcoff_dynamic_reloc_howto;
  b.section_for_storage_class = xcoff_section_for_storage_class;
  b.line_count_overflows = xcoff_line_count_overflows;
  b.reloc_count_overflows = xcoff_reloc_count_overflows;
  b.loader_symbols_offset = xcoff_loader_symbols_offset;
  b.loader_relocs_offset = xcoff_loader_relocs_offset;
  b.glue_code = kGlueCode;
  // Nine words of four bytes. This must follow the length of kGlueCode, and the stack slot 20(r1)
  // where the glue saves r2 must stay the one that the relocation code reloads from.
  b.glue_code_size = 36;
  b.rtinit_size = rtinit_size;
  b.generate_rtinit = xcoff_make_rtinit_object;
  return b;
}

}  // namespace

// constinit forces the record to be built at compile time, so it is ready before any dynamic
// initialiser runs.
constinit const xcoff_backend_record xcoff_rs6000_backend =
    backend_record(ZEM_ARCH_RS6000, ZEM_MACH_RS6000, 64);
// Differs from the record above in architecture and machine, and in its rtinit size of 0 instead
// of 64.
constinit const xcoff_backend_record xcoff_powerpc_backend =
    backend_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON, 0);

namespace {

// Starts from the library's generic record and replaces slots one by one, so a slot not assigned
// here keeps its generic entry. Both byte orders are big-endian.
constexpr zem_target_record xcoff_target_record(const char *name, const xcoff_backend_record *backend) {
  zem_target_record r = zem_generic_target_record(name, ZEM_FLAVOUR_XCOFF, ZEM_ENDIAN_BIG,
                                                  ZEM_ENDIAN_BIG, 0xFF, 0x137, '/', 15, 0);
  r.identify_object = coff_identify_object;
  r.identify_archive = xcoff_identify_archive;
  r.prepare_object = xcoff_make_object;
  r.prepare_archive = _zem_generic_prepare_archive;
  r.emit_object = coff_write_object_contents;
  r.emit_archive = xcoff_write_archive;
  // Must stay paired with the XCOFF readers, since it frees the symbol, string and relocation
  // buffers held by the handle.
  r.release_format_data = xcoff_release_format_data;
  r.init_new_section = xcoff_init_new_section;
  r.copy_file_private_data = xcoff_copy_file_data;
  r.load_archive_symbol_map = xcoff_load_archive_symbol_map;
  r.emit_archive_symbol_map = xcoff_write_archive_symbol_map;
  r.read_member_header = xcoff_read_member_header;
  r.next_archive_member = xcoff_next_archive_member;
  r.archive_member_at_index = _zem_generic_member_at_index;
  r.member_status = xcoff_member_status;
  // There is no separate timestamp step for the archive map, so the slot reports success.
  r.refresh_map_timestamp = _zem_always_true;
  r.symbol_table_size = coff_symbol_table_size;
  r.read_symbol_table = coff_canonical_symbols;
  r.new_symbol = coff_new_symbol;
  r.print_symbol = coff_print_symbol;
  r.symbol_summary = coff_symbol_summary;
  r.is_local_label = xcoff_is_local_label;
  r.symbol_line_numbers = coff_symbol_line_numbers;
  r.find_source_line = coff_locate_source_line;
  r.find_inlining_caller = coff_find_inlining_caller;
  r.new_debug_symbol = coff_new_debug_symbol;
  // This size and the reader in the next slot work together: the size includes the final null
  // pointer that the reader writes.
  r.section_relocs_size = coff_relocs_size;
  r.read_section_relocs = xcoff_read_section_relocs;
  r.howto_for_code = xcoff_howto_for_code;
  r.howto_for_name = xcoff_howto_for_name;
  r.set_architecture = xcoff_set_architecture;
  r.write_section_bytes = xcoff_write_section_bytes;
  r.headers_size = xcoff_headers_size;
  r.dynamic_symbol_table_size = xcoff_dynamic_symtab_size;
  r.read_dynamic_symbol_table = xcoff_read_dynamic_symtab;
  r.dynamic_relocs_size = xcoff_dynamic_relocs_size;
  r.read_dynamic_relocs = xcoff_read_dynamic_relocs;
  // The XCOFF linker's own slots, and the library's generic link steps
  // for the rest.
  const zem_target_record generic = zem_with_generic_linker(r);
  // The generic linker's record serves just as a source. Assigning it to r as a whole would also
  // bring in generic slots that are not named below.
  r.new_link_hash_table = xcoff_new_link_table;
  r.add_file_symbols = xcoff_add_file_symbols;
  r.run_final_link = _zem_xcoff_zem_final_link;
  r.define_common_symbol = xcoff_define_common;
  r.copy_symbol_type = generic.copy_symbol_type;
  r.relocated_section_contents = generic.relocated_section_contents;
  r.relax_one_section = generic.relax_one_section;
  r.mark_symbols_only = generic.mark_symbols_only;
  // Answers false, so linked sections are not split.
  r.split_linked_section = _zem_false;
  r.collect_garbage_sections = generic.collect_garbage_sections;
  r.match_section_flags = generic.match_section_flags;
  r.merge_sections = generic.merge_sections;
  r.check_already_linked = generic.check_already_linked;
  // The XCOFF code reaches its sizes and decoders through this pointer, so it must refer to an
  // xcoff_backend_record that lives as long as the target.
  r.backend_data = backend;
  return r;
}

}  // namespace

constinit const zem_target_record zem_aixcoff_rs6000_target =
    xcoff_target_record("aixcoff-rs6000", &xcoff_rs6000_backend);
// Uses the same routines as the target above; the PowerPC backend makes the difference.
constinit const zem_target_record zem_xcoff_powermac_target =
    xcoff_target_record("xcoff-powermac", &xcoff_powerpc_backend);
