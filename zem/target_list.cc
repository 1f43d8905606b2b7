// The format records of the target list.
#include "zem/archive.h"
#include "zem/archive_write.h"
#include "zem/binary.h"
#include "zem/elf-write.h"
#include "zem/elf32.h"
#include "zem/file.h"
#include "zem/generic_slots.h"
#include "zem/ihex.h"
#include "zem/linker.h"
#include "zem/ppcboot.h"
#include "zem/srec.h"
#include "zem/target.h"
#include "zem/tekhex.h"
#include "zem/verilog.h"

namespace {

constexpr zem_target_record with_opposite(zem_target_record r, const zem_target_record *opposite) {
  r.opposite_endian_target = opposite;
  return r;
}

constexpr zem_target_record elf_record(const char *name, zem_byte_order order, uint8_t priority,
                                       const zem_target_record *opposite) {
  return with_opposite(zem_elf32_base_record(name, order, priority), opposite);
}

constexpr zem_target_record without_local_labels(zem_target_record r) {
  r.is_local_label = _zem_invalid_false;
  return r;
}

constexpr zem_target_record plugin_record() {
  zem_target_record r = zem_generic_target_record("plugin", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_LITTLE,
                                                  ZEM_ENDIAN_LITTLE, 0x1FF, 0x177, '/', 15, 255);
  r.refresh_map_timestamp = _zem_always_true;
  return zem_with_archive_writing(zem_with_archive_reading(without_local_labels(r)));
}

constexpr zem_target_record xcoff_record() {
  zem_target_record r = zem_generic_target_record("aixcoff-rs6000", ZEM_FLAVOUR_XCOFF,
                                                  ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0xFF, 0x137,
                                                  '/', 15, 0);
  r.refresh_map_timestamp = _zem_always_true;
  return r;
}

}  // namespace

constinit const zem_target_record zem_aixcoff_rs6000_target = xcoff_record();
constinit const zem_target_record zem_ppcboot_target = zem_ppcboot_record();
constinit const zem_target_record zem_elf32_little_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-little", ZEM_ENDIAN_LITTLE, 2, &zem_elf32_big_target)));
constinit const zem_target_record zem_elf32_big_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-big", ZEM_ENDIAN_BIG, 2, &zem_elf32_little_target)));
constinit const zem_target_record zem_plugin_target = plugin_record();
constinit const zem_target_record zem_srec_target = zem_srec_record("srec", false);
constinit const zem_target_record zem_symbolsrec_target = zem_srec_record("symbolsrec", true);
constinit const zem_target_record zem_verilog_target = zem_verilog_record();
constinit const zem_target_record zem_tekhex_target = zem_tekhex_record();
constinit const zem_target_record zem_binary_target = zem_binary_record();
constinit const zem_target_record zem_ihex_target = zem_ihex_record();

const zem_target_record *zem_target_list[zem_target_list_entries] = {
    &zem_elf32_powerpc_target, &zem_aixcoff_rs6000_target, &zem_elf32_powerpcle_target,
    &zem_ppcboot_target,       &zem_elf32_little_target,   &zem_elf32_big_target,
    &zem_plugin_target,        &zem_srec_target,           &zem_symbolsrec_target,
    &zem_verilog_target,       &zem_tekhex_target,         &zem_binary_target,
    &zem_ihex_target,          nullptr,
};
