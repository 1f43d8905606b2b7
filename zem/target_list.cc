// The format records of the target list (the XCOFF records live with their
// backend). Formats whose readers and writers
// are not part of the library yet hold the generic fillers in those slots.
#include "zem/archive.h"
#include "zem/binary.h"
#include "zem/dwarf2.h"
#include "zem/elf-write.h"
#include "zem/elf32.h"
#include "zem/file.h"
#include "zem/generic_slots.h"
#include "zem/linker.h"
#include "zem/target.h"
#include "zem/xcoff.h"

namespace {

// Target records are built here as compile-time constants: each helper takes a whole record by
// value, overwrites a few slots and returns the copy, so wrapping order decides which slot value
// survives. The finished records are reached through zem_target_list, whose order is the search
// order. Separately, a file-scope object hands the XCOFF backend its DWARF lookups while static
// objects are being constructed, so no call from elsewhere is needed.
constexpr zem_target_record with_opposite(zem_target_record r, const zem_target_record *opposite) {
  r.opposite_endian_target = opposite;
  return r;
}

constexpr zem_target_record elf_record(const char *name, zem_byte_order order, uint8_t priority,
                                       const zem_target_record *opposite) {
  return with_opposite(zem_elf32_base_record(name, order, priority), opposite);
}

// The simple image formats: no symbols of their own beyond what their
// readers make, compiler-local labels by the generic rule.
constexpr zem_target_record image_record(const char *name, zem_flavour flavour,
                                         zem_byte_order data_order, zem_byte_order header_order,
                                         uint32_t object_flags, uint32_t section_flags,
                                         uint8_t priority) {
  // Data and header byte order are separate arguments because they can differ: ppcboot below has
  // big-endian data under a little-endian header. The generic linker slots are laid over the
  // generic record, so a caller that needs another value must set it on the returned copy.
  return zem_with_generic_linker(zem_generic_target_record(
      name, flavour, data_order, header_order, object_flags, section_flags, ' ', 16, priority));
}

constexpr zem_target_record without_local_labels(zem_target_record r) {
  // This must wrap a record that is already filled in. Applied earlier, the slot would be
  // overwritten by the generic rule that image_record's callers otherwise keep.
  r.is_local_label = _zem_invalid_false;
  return r;
}

constexpr zem_target_record plugin_record() {
  // This record starts from the generic one and not from image_record, so it does not go through
  // zem_with_generic_linker. Archive reading is added last, on top of the other changes.
  zem_target_record r = zem_generic_target_record("plugin", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_LITTLE,
                                                  ZEM_ENDIAN_LITTLE, 0x1FF, 0x177, '/', 15, 255);
  r.refresh_map_timestamp = _zem_always_true;
  return zem_with_archive_reading(without_local_labels(r));
}

constexpr zem_target_record ihex_record() {
  zem_target_record r = image_record("ihex", ZEM_FLAVOUR_IHEX, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE,
                                     0, 0x103, 0);
  // These assignments replace three symbol-reading slots that image_record has just filled, so
  // they have to come after that call.
  r.symbol_table_size = _zem_zero;
  r.read_symbol_table = _zem_zero;
  r.read_compact_symbols = _zem_invalid_minus_one;
  return without_local_labels(r);
}

// The XCOFF backend sits below the DWARF reader; this layer, which holds
// both, gives the backend's source lookups the reader.
bool xcoff_dwarf_locate(zem_file *input, zem_symbol_record **symbols, zem_section_record *section,
                        uint32_t offset, const char **file, const char **function, uint32_t *line,
                        uint32_t *discriminator, void **state) {
  // The hook's signature has no room for the null argument, the section name table or the zero, so
  // they are fixed here. The state pointer goes through untouched, which leaves the reader's
  // cached data with the caller.
  return dwarf2_locate_nearest_line(input, symbols, nullptr, section, offset, file, function, line,
                                    discriminator, dwarf2_section_names, 0, state);
}
// The initialisers are positional, so their order must follow the members of xcoff_dwarf_hooks.
// Static storage keeps the table valid for as long as the backend holds its address.
constexpr xcoff_dwarf_hooks kXcoffDwarfHooks = {xcoff_dwarf_locate,
                                                dwarf2_debug_info_address_shift,
                                                dwarf2_next_inliner_level,
                                                dwarf2_release_debug_state};
// The object exists only for its constructor's side effect. The table it registers is a
// compile-time constant, so it is complete whatever order static constructors run in.
const struct XcoffDwarfRegistration {
  XcoffDwarfRegistration() { xcoff_register_dwarf_hooks(&kXcoffDwarfHooks); }
} xcoff_dwarf_registration;

}  // namespace

// With constinit, a record that stopped being a constant expression would fail to compile. The
// records are therefore complete before any constructor runs.
constinit const zem_target_record zem_ppcboot_target = image_record(
    "ppcboot", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG, ZEM_ENDIAN_LITTLE, 0x2, 0x17B, 0);
// The little and big records name each other as opposites. That works although the big one is
// defined later, because only its address is taken and its fields are not read.
constinit const zem_target_record zem_elf32_little_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-little", ZEM_ENDIAN_LITTLE, 2, &zem_elf32_big_target)));
constinit const zem_target_record zem_elf32_big_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-big", ZEM_ENDIAN_BIG, 2, &zem_elf32_little_target)));
constinit const zem_target_record zem_plugin_target = plugin_record();
constinit const zem_target_record zem_srec_target = image_record(
    "srec", ZEM_FLAVOUR_SREC, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, 0);
constinit const zem_target_record zem_symbolsrec_target = image_record(
    "symbolsrec", ZEM_FLAVOUR_SREC, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, 0);
constinit const zem_target_record zem_verilog_target = without_local_labels(image_record(
    "verilog", ZEM_FLAVOUR_VERILOG, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, 0));
constinit const zem_target_record zem_tekhex_target = image_record(
    "tekhex", ZEM_FLAVOUR_TEKHEX, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, 0);
constinit const zem_target_record zem_binary_target = zem_binary_record();
constinit const zem_target_record zem_ihex_target = ihex_record();

// The thirteen records are followed by a null that ends a walk of the list. A new record must go
// before that null, and the declared bound zem_target_list_entries has to grow with it.
const zem_target_record *zem_target_list[zem_target_list_entries] = {
    &zem_elf32_powerpc_target, &zem_aixcoff_rs6000_target, &zem_elf32_powerpcle_target,
    &zem_ppcboot_target,       &zem_elf32_little_target,   &zem_elf32_big_target,
    &zem_plugin_target,        &zem_srec_target,           &zem_symbolsrec_target,
    &zem_verilog_target,       &zem_tekhex_target,         &zem_binary_target,
    &zem_ihex_target,          nullptr,
};
