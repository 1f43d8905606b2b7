// The generic slot fillers: plain functions that format records put in the
// slots they do not implement, and the builder of a record whose every slot
// holds one. The templates take any slot's argument list, so one filler
// serves every slot with the same behaviour.
#pragma once

#include <cstdint>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"

// Sets "Invalid operation" and returns false.
template <typename... A>
bool _zem_invalid_false(A...) {
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}
// Returns true.
template <typename... A>
bool _zem_always_true(A...) {
  return true;
}
// Returns false.
template <typename... A>
bool _zem_false(A...) {
  return false;
}
// Sets "Invalid operation" and returns null.
template <typename R, typename... A>
R *_zem_invalid_null(A...) {
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return nullptr;
}
// Sets "Invalid operation" and returns -1.
template <typename R, typename... A>
R _zem_invalid_minus_one(A...) {
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return -1;
}
// Returns 0 (also the no-symbols filler).
template <typename R, typename... A>
R _zem_zero(A...) {
  // The literal 0 also converts to a null pointer, so this filler fits slots that return a pointer
  // as well as those that return a number.
  return 0;
}
// Does nothing.
template <typename... A>
void _zem_nothing(A...) {}
// The core-file queries of formats without core files: "Invalid operation"
// and a false, zero or null result.
template <typename R, typename... A>
R _zem_core_invalid(A...) {
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  // Value-initialized: false for a bool, 0 for a number and null for a pointer, whichever type the
  // slot gives R.
  return R{};
}
// Identify slots of kinds a format does not have.
const zem_target_record *_zem_wrong_format(zem_file *handle);
// Room for the terminating null of an empty relocation array.
int64_t _zem_one_null_pointer(zem_file *handle, zem_section_record *section);
// An empty relocation array.
int64_t _zem_no_relocs(zem_file *handle, zem_section_record *section, zem_reloc_record **relocs,
                       zem_symbol_record **symbols);
// Windowed reads are never used; reaching one is an internal error.
bool _zem_window_abort(zem_file *handle, zem_section_record *section, zem_window *window,
                       int64_t offset, uint64_t count);
// True only when every byte arrived: a short read gives false, with the file-truncated error if no
// other is set. Sections whose compress_status is ZEM_COMPRESS_IN_MEMORY or ZEM_COMPRESS_STORED
// are refused unless count is 0.
bool _zem_generic_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                     int64_t offset, uint64_t count);
// The offset is not compared with the section's size, so the caller keeps the range inside the
// section. A short write gives false.
bool _zem_generic_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count);
// Looks only at the first character of the name. It reads handle->target, so the handle must have
// a target by then.
bool _zem_generic_is_local_label(zem_file *handle, const char *name);

// A record of the given constants whose accessors follow its byte orders
// (big-endian for "none") and whose every slot holds a generic filler.
constexpr zem_target_record zem_generic_target_record(
    const char *name, zem_flavour flavour, zem_byte_order data_order, zem_byte_order header_order,
    uint32_t object_flags, uint32_t section_flags, char archive_pad_char,
    uint8_t archive_max_name_length, uint8_t match_priority) {
  // Value-initialized, so a member that is not assigned below is zero or null. The filler
  // templates assigned below take R and their argument types from the type of the slot.
  zem_target_record r{};
  r.name = name;
  r.flavour = flavour;
  r.data_byte_order = data_order;
  r.header_byte_order = header_order;
  r.object_flags = object_flags;
  r.section_flags = section_flags;
  // With 0 here, _zem_generic_is_local_label treats names that start with a dot as local.
  r.symbol_leading_char = 0;
  r.archive_pad_char = archive_pad_char;
  r.archive_max_name_length = archive_max_name_length;
  r.match_priority = match_priority;

  // Data and header orders are decided apart: little-endian data with big-endian headers gives
  // zem_get_le32 for read_data_u32 but zem_get_be32 for read_header_u32.
  const bool data_le = data_order == ZEM_ENDIAN_LITTLE;
  r.read_data_u64 = data_le ? zem_get_le64 : zem_get_be64;
  r.read_data_s64 = data_le ? zem_get_le64_signed : zem_get_be64_signed;
  r.write_data_64 = data_le ? zem_put_le64 : zem_put_be64;
  r.read_data_u32 = data_le ? zem_get_le32 : zem_get_be32;
  r.read_data_s32 = data_le ? zem_get_le32_signed : zem_get_be32_signed;
  r.write_data_32 = data_le ? zem_put_le32 : zem_put_be32;
  r.read_data_u16 = data_le ? zem_get_le16 : zem_get_be16;
  r.read_data_s16 = data_le ? zem_get_le16_signed : zem_get_be16_signed;
  r.write_data_16 = data_le ? zem_put_le16 : zem_put_be16;
  const bool header_le = header_order == ZEM_ENDIAN_LITTLE;
  r.read_header_u64 = header_le ? zem_get_le64 : zem_get_be64;
  r.read_header_s64 = header_le ? zem_get_le64_signed : zem_get_be64_signed;
  r.write_header_64 = header_le ? zem_put_le64 : zem_put_be64;
  r.read_header_u32 = header_le ? zem_get_le32 : zem_get_be32;
  r.read_header_s32 = header_le ? zem_get_le32_signed : zem_get_be32_signed;
  r.write_header_32 = header_le ? zem_put_le32 : zem_put_be32;
  r.read_header_u16 = header_le ? zem_get_le16 : zem_get_be16;
  r.read_header_s16 = header_le ? zem_get_le16_signed : zem_get_be16_signed;
  r.write_header_16 = header_le ? zem_put_le16 : zem_put_be16;

  // These must report a wrong format, not an invalid operation: the search in format.cc goes on to
  // the next record only after ZEM_ERR_WRONG_FORMAT and gives up on any other error.
  r.identify_unknown = _zem_wrong_format;
  r.identify_object = _zem_wrong_format;
  r.identify_archive = _zem_wrong_format;
  r.identify_core = _zem_wrong_format;
  // zem_assign_format puts the kind back to unknown when a prepare slot returns false, so a kind
  // left on this filler cannot be assigned.
  r.prepare_unknown = _zem_invalid_false;
  r.prepare_object = _zem_invalid_false;
  r.prepare_archive = _zem_invalid_false;
  r.prepare_core = _zem_invalid_false;
  r.emit_unknown = _zem_invalid_false;
  r.emit_object = _zem_invalid_false;
  r.emit_archive = _zem_invalid_false;
  r.emit_core = _zem_invalid_false;

  // With no private data there is nothing to release, and true lets callers carry on as after a
  // success. The copy and merge slots below follow the same rule.
  r.release_format_data = _zem_always_true;
  r.drop_cached_data = _zem_always_true;
  r.init_new_section = _zem_generic_attach_section_symbol;
  r.read_section_bytes = _zem_generic_read_section_bytes;
  // Aborts instead of returning false, so a format that offers windowed reads has to replace it.
  r.read_section_window = _zem_window_abort;

  r.copy_file_private_data = _zem_always_true;
  r.merge_file_private_data = _zem_always_true;
  r.init_section_private_data = _zem_always_true;
  r.copy_section_private_data = _zem_always_true;
  r.copy_symbol_private_data = _zem_always_true;
  r.copy_header_private_data = _zem_always_true;
  r.set_file_private_flags = _zem_always_true;
  r.print_file_private_data = _zem_always_true;

  r.core_failing_command = _zem_core_invalid;
  r.core_failing_signal = _zem_core_invalid;
  r.core_matches_program = _zem_core_invalid;
  r.core_process_id = _zem_core_invalid;

  r.load_archive_symbol_map = _zem_invalid_false;
  r.load_archive_long_names = _zem_invalid_false;
  r.build_archive_long_names = _zem_invalid_false;
  r.shorten_member_name = _zem_nothing;
  r.emit_archive_symbol_map = _zem_invalid_false;
  r.read_member_header = _zem_invalid_null;
  r.emit_member_header = _zem_invalid_false;
  r.next_archive_member = _zem_invalid_null;
  r.archive_member_at_index = _zem_invalid_null;
  r.member_status = _zem_invalid_minus_one;
  r.refresh_map_timestamp = _zem_invalid_false;

  // Gives -1 with an error set, so that a caller can tell an unsupported symbol table from one of
  // size 0.
  r.symbol_table_size = _zem_invalid_minus_one;
  r.read_symbol_table = _zem_invalid_minus_one;
  r.new_symbol = _zem_generic_new_symbol;
  r.print_symbol = _zem_nothing;
  r.symbol_summary = _zem_nothing;
  r.symbol_version_text = _zem_invalid_null;
  r.is_local_label = _zem_generic_is_local_label;
  r.is_special_symbol = _zem_invalid_false;
  r.symbol_line_numbers = _zem_invalid_null;
  r.find_source_line = _zem_invalid_false;
  r.find_symbol_line = _zem_invalid_false;
  r.find_inlining_caller = _zem_invalid_false;
  r.new_debug_symbol = _zem_invalid_null;
  r.read_compact_symbols = _zem_generic_read_compact_symbols;
  r.compact_to_symbol = _zem_generic_compact_to_symbol;

  // These two belong together: the first asks for room for one pointer, the second stores the null
  // there and returns a count of 0. A caller can size, read and walk the array without a special
  // case, so replace them as a pair.
  r.section_relocs_size = _zem_one_null_pointer;
  r.read_section_relocs = _zem_no_relocs;
  r.howto_for_code = _zem_invalid_null;
  r.howto_for_name = _zem_invalid_null;

  r.set_architecture = _zem_generic_set_arch_and_machine;
  r.write_section_bytes = _zem_generic_write_section_bytes;

  r.headers_size = _zem_zero;
  // Linking proper needs real implementations: this slot and the main link steps below refuse with
  // an error, while the passes that a format can do without report success.
  r.relocated_section_contents = _zem_invalid_null;
  r.relax_one_section = _zem_invalid_false;
  r.new_link_hash_table = _zem_invalid_null;
  r.add_file_symbols = _zem_invalid_false;
  r.mark_symbols_only = _zem_nothing;
  r.copy_symbol_type = _zem_nothing;
  r.run_final_link = _zem_invalid_false;
  r.split_linked_section = _zem_invalid_false;
  // Doing nothing counts as success in these passes, so a format without them does not stop a
  // link.
  r.scan_input_relocs = _zem_always_true;
  r.collect_garbage_sections = _zem_always_true;
  r.match_section_flags = _zem_always_true;
  r.merge_sections = _zem_always_true;
  r.start_merge_sections = _zem_nothing;
  // A plain answer and not a refusal: false here, and zero for the group name, with no error set.
  r.in_section_group = _zem_false;
  r.section_group_name = _zem_zero;
  r.discard_section_group = _zem_always_true;
  r.check_already_linked = _zem_false;
  r.define_common_symbol = _zem_invalid_false;

  // Unlike section relocations, which read as an empty list, the dynamic tables fail with -1 and
  // an error.
  r.dynamic_symbol_table_size = _zem_invalid_minus_one;
  r.read_dynamic_symbol_table = _zem_invalid_minus_one;
  r.make_synthetic_symbols = _zem_invalid_minus_one;
  r.dynamic_relocs_size = _zem_invalid_minus_one;
  r.read_dynamic_relocs = _zem_invalid_minus_one;

  r.opposite_endian_target = nullptr;
  r.backend_data = nullptr;
  return r;
}
