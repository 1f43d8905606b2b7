// The format records of the target list (the XCOFF and plugin records live
// with their formats), and the configuration names that choose among them.
#include <iterator>

#include "zem/core/archive.h"
#include "zem/core/archive_write.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf32.h"
#include "zem/formats/binary.h"
#include "zem/formats/ihex.h"
#include "zem/formats/ppcboot.h"
#include "zem/formats/srec.h"
#include "zem/formats/tekhex.h"
#include "zem/formats/verilog.h"
#include "zem/targets/target_list.h"

namespace {

// The target list is assembled here from constant records, most of them made by their own format's
// constructor and the two generic ELF ones by wrapping helpers. Beside it stands a table of
// configuration patterns, searched from the top, so narrow patterns must precede broad ones such
// as "rs6000-*-*". zem_target_list_registry bundles both tables for start-up.
constexpr zem_target_record with_opposite(zem_target_record r, const zem_target_record *opposite) {
  r.opposite_endian_target = opposite;
  return r;
}

constexpr zem_target_record elf_record(const char *name, zem_byte_order order, uint8_t priority,
                                       const zem_target_record *opposite) {
  // The opposite is set on the base record before the generic and writing slots are laid over it
  // by the callers below.
  return with_opposite(zem_elf32_base_record(name, order, priority), opposite);
}

// Configuration names: the first matching row gives the record; a row
// without one takes the record of the next row that has one.
constexpr zem_target_config_name kConfigNames[] = {
    {"powerpc-*-aix5.[01]", nullptr},
    {"rs6000-*-aix5.[01]", &zem_aixcoff_rs6000_target},
    {"powerpc-*-aix[5-9]*", nullptr},
    {"rs6000-*-aix[5-9]*", &zem_aixcoff_rs6000_target},
    {"powerpc-*-aix*", nullptr},
    {"powerpc-*-beos*", nullptr},
    {"rs6000-*-*", &zem_aixcoff_rs6000_target},
    {"powerpc-*-*bsd*", nullptr},
    {"powerpc-*-elf*", nullptr},
    {"powerpc-*-sysv4*", nullptr},
    {"powerpc-*-eabi*", nullptr},
    {"powerpc-*-aeabi*", nullptr},
    {"powerpc-*-solaris2*", nullptr},
    {"powerpc-*-linux-*", nullptr},
    {"powerpc-*-rtems*", nullptr},
    {"powerpc-*-chorus*", &zem_elf32_powerpc_target},
    {"powerpc-*-kaos*", &zem_elf32_powerpc_target},
    {"powerpc-*-lynxos*", &zem_elf32_powerpc_target},
    {"powerpc-*-netware*", &zem_elf32_powerpc_target},
    {"powerpc-*-nto*", &zem_elf32_powerpc_target},
    {"powerpcle-*-nto*", &zem_elf32_powerpcle_target},
    {"powerpcle-*-elf*", nullptr},
    {"powerpcle-*-sysv4*", nullptr},
    {"powerpcle-*-eabi*", nullptr},
    {"powerpcle-*-solaris2*", nullptr},
    {"powerpcle-*-linux-*", nullptr},
    {"powerpcle-*-vxworks*", &zem_elf32_powerpcle_target},
};

}  // namespace

// The header's extern declarations give these const objects external linkage. Without them, a
// const at namespace scope would be private to this file.
constinit const zem_target_record zem_ppcboot_target = zem_ppcboot_record();
// The pair is circular, each record holding the other's address. An address is a constant even
// before the object is defined, so constinit still holds.
constinit const zem_target_record zem_elf32_little_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-little", ZEM_ENDIAN_LITTLE, 2, &zem_elf32_big_target)));
constinit const zem_target_record zem_elf32_big_target =
    zem_elf32_with_writing_slots(zem_elf32_generic_record(
        elf_record("elf32-big", ZEM_ENDIAN_BIG, 2, &zem_elf32_little_target)));
// One constructor makes both S-record variants; the name and the flag are the only differences
// between this record and the next.
constinit const zem_target_record zem_srec_target = zem_srec_record("srec", false);
constinit const zem_target_record zem_symbolsrec_target = zem_srec_record("symbolsrec", true);
constinit const zem_target_record zem_verilog_target = zem_verilog_record();
constinit const zem_target_record zem_tekhex_target = zem_tekhex_record();
constinit const zem_target_record zem_binary_target = zem_binary_record();
constinit const zem_target_record zem_ihex_target = zem_ihex_record();

// Position matters as well as membership: the big-endian PowerPC ELF record is tried first, and
// the null must stay last.
const zem_target_record *zem_target_list[zem_target_list_entries] = {
    &zem_elf32_powerpc_target, &zem_aixcoff_rs6000_target, &zem_elf32_powerpcle_target,
    &zem_ppcboot_target,       &zem_elf32_little_target,   &zem_elf32_big_target,
    &zem_plugin_target,        &zem_srec_target,           &zem_symbolsrec_target,
    &zem_verilog_target,       &zem_tekhex_target,         &zem_binary_target,
    &zem_ihex_target,          nullptr,
};

// A pattern row with a null record borrows from a later row. For example, "powerpc-*-linux-*"
// passes the rtems row, also null, and takes zem_elf32_powerpc_target from the chorus row. The
// last row must keep a record, or the null rows just above it would have nothing to borrow.
zem_target_registry zem_target_list_registry() {
  // The pattern table has no end marker, so its row count travels with it, while the target list
  // relies on its null. The binary and plugin records are passed separately although they are also
  // in the list.
  return {zem_target_list, kConfigNames, std::size(kConfigNames), &zem_binary_target,
          &zem_plugin_target};
}
