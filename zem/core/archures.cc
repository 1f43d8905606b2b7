// The architecture records and their lookups, name tests and compatibility
// tests.
#include "zem/core/archures.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/checked_alloc.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/target.h"

namespace {

// The PowerPC and POWER records below store the addresses of these two tests, so both are declared
// before the tables and defined after find_record.
const zem_machine_record *powerpc_compatible(const zem_machine_record *a,
                                             const zem_machine_record *b);
const zem_machine_record *rs6000_compatible(const zem_machine_record *a,
                                            const zem_machine_record *b);

// Fills in what the records share: 8-bit bytes, the generic name test and the generic fill. Being
// constexpr, it lets the tables be built at compile time, so they do not depend on start-up order.
constexpr zem_machine_record arch(uint32_t word_bits, uint32_t address_bits,
                                  zem_arch_family family, uint32_t machine,
                                  const char *family_name, const char *printable,
                                  uint32_t alignment, bool is_default,
                                  const zem_machine_record *(*compatible)(
                                      const zem_machine_record *, const zem_machine_record *),
                                  const zem_machine_record *next) {
  return zem_machine_record{word_bits,  address_bits, 8,
                            family,     machine,      family_name,
                            printable,  alignment,    is_default,
                            compatible, _zem_generic_arch_matches_name,
                            _zem_generic_fill_pattern, next};
}

// PowerPC family, in search order (each record names its successor).
#define PPC(var, words, addresses, machine, name, is_default, next)                              \
  constexpr zem_machine_record var = arch(words, addresses, ZEM_ARCH_POWERPC, machine, "powerpc", \
                                          name, 3, is_default, powerpc_compatible, next)
// The 601 comes last so that the records before it keep their places in
// the search order.
PPC(ppc_601, 32, 32, 601, "powerpc:601", false, nullptr);
// A record can only point at one already declared, so the chain is written tail first: a search
// starts at ppc_common at the bottom and climbs to ppc_601. A new record must also be made some
// neighbour's successor, or find_record never reaches it.
PPC(ppc_e6500, 64, 64, 6500, "powerpc:e6500", false, &ppc_601);
PPC(ppc_e5500, 64, 64, 5500, "powerpc:e5500", false, &ppc_e6500);
// With 16-bit words this record fails the generic test against 32-bit ones, so powerpc_compatible
// has to treat it specially.
PPC(ppc_vle, 16, 32, ZEM_MACH_PPC_VLE, "powerpc:vle", false, &ppc_e5500);
PPC(ppc_rs64iii, 64, 64, 643, "powerpc:rs64iii", false, &ppc_vle);
PPC(ppc_rs64ii, 64, 64, 642, "powerpc:rs64ii", false, &ppc_rs64iii);
PPC(ppc_476, 32, 32, 476, "powerpc:476", false, &ppc_rs64ii);
PPC(ppc_405, 32, 32, 405, "powerpc:405", false, &ppc_476);
PPC(ppc_403, 32, 32, 403, "powerpc:403", false, &ppc_405);
PPC(ppc_821, 32, 32, 821, "powerpc:821", false, &ppc_403);
PPC(ppc_860, 32, 32, 860, "powerpc:860", false, &ppc_821);
PPC(ppc_e500mc64, 64, 64, 502, "powerpc:e500mc64", false, &ppc_860);
PPC(ppc_e500mc, 32, 32, 501, "powerpc:e500mc", false, &ppc_e500mc64);
PPC(ppc_e500, 32, 32, 500, "powerpc:e500", false, &ppc_e500mc);
PPC(ppc_a35, 64, 64, 35, "powerpc:a35", false, &ppc_e500);
PPC(ppc_7400, 32, 32, 7400, "powerpc:7400", false, &ppc_a35);
PPC(ppc_750, 32, 32, 750, "powerpc:750", false, &ppc_7400);
PPC(ppc_630, 64, 64, 630, "powerpc:630", false, &ppc_750);
PPC(ppc_620, 64, 64, 620, "powerpc:620", false, &ppc_630);
PPC(ppc_604, 32, 32, 604, "powerpc:604", false, &ppc_620);
PPC(ppc_603, 32, 32, 603, "powerpc:603", false, &ppc_604);
PPC(ppc_common64, 64, 64, ZEM_MACH_PPC_COMMON64, "powerpc:common64", false, &ppc_603);
// Head of the chain and its only default, so machine 0 and the bare name "powerpc" both land here.
PPC(ppc_common, 32, 32, ZEM_MACH_PPC_COMMON, "powerpc:common", true, &ppc_common64);
#undef PPC

#define RS6000(var, machine, name, is_default, next)                                            \
  constexpr zem_machine_record var = arch(32, 32, ZEM_ARCH_RS6000, machine, "rs6000", name, 3, \
                                          is_default, rs6000_compatible, next)
RS6000(rs6000_rs2, 6002, "rs6000:rs2", false, nullptr);
RS6000(rs6000_rsc, 6003, "rs6000:rsc", false, &rs6000_rs2);
RS6000(rs6000_rs1, 6001, "rs6000:rs1", false, &rs6000_rsc);
RS6000(rs6000_6000, ZEM_MACH_RS6000, "rs6000:6000", true, &rs6000_rs1);
#undef RS6000

constexpr zem_machine_record plugin_arch = arch(32, 32, ZEM_ARCH_PLUGIN, 0, "plugin", "plugin", 3,
                                                true, _zem_generic_arch_compatible, nullptr);

// The families in search order.
constexpr const zem_machine_record *kFamilies[] = {&rs6000_6000, &ppc_common, &plugin_arch};

// Walks each family chain from its head and returns the first record that accepts approves, or
// null. A predicate that always answers false therefore visits every record, which
// zem_list_arch_names relies on.
template <typename F>
const zem_machine_record *find_record(F &&accepts) {
  for (const zem_machine_record *family : kFamilies)
    for (const zem_machine_record *r = family; r != nullptr; r = r->next)
      if (accepts(r)) return r;
  return nullptr;
}

// PowerPC with the VLE variant: a VLE record and a record with 32-bit words
// make VLE; a POWER record "rs6000:6000" joins a PowerPC one.
const zem_machine_record *powerpc_compatible(const zem_machine_record *a,
                                             const zem_machine_record *b) {
  ZEM_ASSERT("zem/cpu-powerpc", a->architecture == ZEM_ARCH_POWERPC);
  // The PowerPC record is the result here, and rs6000_compatible gives the same answer with the
  // arguments swapped, so input order does not matter.
  if (b->architecture != ZEM_ARCH_POWERPC)
    return b->architecture == ZEM_ARCH_RS6000 && b->machine == ZEM_MACH_RS6000 ? a : nullptr;
  // These two tests must precede the generic one, which returns null when word sizes differ. For
  // example, powerpc:vle (16) with powerpc:603 (32) gives powerpc:vle in either order, while
  // powerpc:vle with powerpc:e6500 (64) falls through and gives null.
  if (a->machine == ZEM_MACH_PPC_VLE && b->bits_per_word == 32) return a;
  if (b->machine == ZEM_MACH_PPC_VLE && a->bits_per_word == 32) return b;
  return _zem_generic_arch_compatible(a, b);
}

const zem_machine_record *rs6000_compatible(const zem_machine_record *a,
                                            const zem_machine_record *b) {
  ZEM_ASSERT("zem/cpu-rs6000", a->architecture == ZEM_ARCH_RS6000);
  // Only rs6000:6000 gives way to a PowerPC record; a variant such as rs6000:rs1 yields null.
  if (b->architecture == ZEM_ARCH_POWERPC) return a->machine == ZEM_MACH_RS6000 ? b : nullptr;
  if (b->architecture == ZEM_ARCH_RS6000) return _zem_generic_arch_compatible(a, b);
  return nullptr;
}

// Well-known processor numbers. Only the row that names an architecture with
// records here can ever match.
struct ProcessorNumber {
  unsigned long number;
  zem_arch_family architecture;
  uint32_t machine;
};
constexpr ProcessorNumber kProcessorNumbers[] = {{6000, ZEM_ARCH_RS6000, ZEM_MACH_RS6000}};

}  // namespace

// Kept out of kFamilies, so the lookups cannot return it.
const zem_machine_record zem_unknown_arch = arch(32, 32, ZEM_ARCH_UNKNOWN, 0, "unknown", "unknown",
                                                 2, true, _zem_generic_arch_compatible, nullptr);

const zem_machine_record *_zem_generic_arch_compatible(const zem_machine_record *a,
                                                       const zem_machine_record *b) {
  if (a->architecture != b->architecture || a->bits_per_word != b->bits_per_word) return nullptr;
  // The numbers serve purely as a ranking: powerpc:common (32) with powerpc:603 gives powerpc:603,
  // and a tie returns a. The number chosen for a new record thus decides which links it wins.
  return b->machine > a->machine ? b : a;
}

bool _zem_generic_arch_matches_name(const zem_machine_record *record, const char *text) {
  // The bare family name counts for the default alone; otherwise each record of the family would
  // claim it.
  if ((strcasecmp(text, record->family_name) == 0 && record->is_default) ||
      strcasecmp(text, record->printable_name) == 0)
    return true;
  if (const char *colon = strchr(record->printable_name, ':')) {
    const size_t k = static_cast<size_t>(colon - record->printable_name);
    // Accepts the printable name without its colon: for "powerpc:603" k is 7, so "powerpc603"
    // matches as "powerpc" plus "603". Reading text + k stays in bounds because the first k
    // characters have just compared equal.
    if (strncasecmp(text, record->printable_name, k) == 0 && strcasecmp(text + k, colon + 1) == 0)
      return true;
  } else {
    // A printable name without a colon may follow the family name directly or after a colon, so
    // "plugin:plugin" matches the plugin record.
    const size_t family_length = strlen(record->family_name);
    if (strncasecmp(text, record->family_name, family_length) == 0) {
      const char *rest = text + family_length;
      if (*rest == ':') ++rest;
      if (strcasecmp(rest, record->printable_name) == 0) return true;
    }
  }
  // The family name, possibly cut short, then a processor number.
  const char *family = record->family_name;
  // Unlike the comparisons above, this walk is case sensitive. "power" runs out before any
  // difference and so picks the PowerPC default; an empty text is likewise accepted by any default
  // record.
  const char *p = text;
  while (*p != '\0' && *p == *family) ++p, ++family;
  if (*p == '\0') return record->is_default;
  if (*p == ':') ++p;
  if (*p == '\0') return record->is_default;
  // strtoul would also take leading blanks or a sign, so the first character has to be a digit.
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char *end;
  const unsigned long number = strtoul(p, &end, 10);
  if (*end != '\0') return false;
  // "6000" and "rs:6000" both get this far and match rs6000:6000. A bare "603" has no row and
  // matches nothing, though "powerpc:603" was accepted by its printable name. A number too large
  // for strtoul becomes ULONG_MAX, which has no row either.
  for (const ProcessorNumber &row : kProcessorNumbers)
    if (row.number == number)
      return row.architecture == record->architecture && row.machine == record->machine;
  return false;
}

uint8_t *_zem_generic_fill_pattern(uint64_t count, bool, bool) {
  // A zero count still asks for one byte, since calloc may return null for an empty request.
  return static_cast<uint8_t *>(checked_calloc(count ? count : 1, 1));
}

const zem_machine_record *zem_find_arch_record(zem_arch_family architecture, uint32_t machine) {
  return find_record([&](const zem_machine_record *r) {
    // Machine 0 asks for the family's default, so ZEM_ARCH_POWERPC with 0 gives powerpc:common.
    // ZEM_ARCH_UNKNOWN finds nothing.
    return r->architecture == architecture && (r->machine == machine || (machine == 0 && r->is_default));
  });
}

const zem_machine_record *zem_find_arch_by_string(const char *text) {
  // Search order settles ambiguous text: an empty string gives rs6000:6000, the first default
  // asked.
  return find_record([&](const zem_machine_record *r) { return r->matches_name(r, text); });
}

const char **zem_list_arch_names() {
  size_t count = 0;
  // The comma expression counts and then yields false, so the walk never stops early. The second
  // pass visits the same records in the same order and fills exactly count slots.
  find_record([&](const zem_machine_record *) { return ++count, false; });
  // The extra slot holds the closing null. Only the array is allocated; the strings belong to the
  // constant records and must not be freed.
  auto **names = static_cast<const char **>(zem_heap_alloc_array(count + 1, sizeof(char *)));
  if (names == nullptr) return nullptr;
  size_t i = 0;
  find_record([&](const zem_machine_record *r) { return names[i++] = r->printable_name, false; });
  names[i] = nullptr;
  return names;
}

const char *zem_arch_machine_display_name(zem_arch_family architecture, uint32_t machine) {
  const zem_machine_record *r = zem_find_arch_record(architecture, machine);
  return r ? r->printable_name : "UNKNOWN!";
}

uint32_t zem_octets_per_byte_for(zem_arch_family architecture, uint32_t machine) {
  const zem_machine_record *r = zem_find_arch_record(architecture, machine);
  return r ? r->bits_per_byte / 8 : 1;
}

// These accessors read handle->machine without a null test, so a handle must hold a record even
// when its architecture is not known.
const zem_machine_record *zem_arch_record_of(const zem_file *handle) { return handle->machine; }
zem_arch_family zem_architecture_of(const zem_file *handle) {
  return handle->machine->architecture;
}
uint32_t zem_machine_of(const zem_file *handle) { return handle->machine->machine; }
uint32_t zem_bits_per_byte_of(const zem_file *handle) { return handle->machine->bits_per_byte; }
const char *zem_arch_display_name(const zem_file *handle) {
  return handle->machine->printable_name;
}
void zem_attach_arch_record(zem_file *handle, const zem_machine_record *record) {
  // Only the pointer is kept, so the record must be non-null and outlive the handle.
  handle->machine = record;
}

bool _zem_generic_set_arch_and_machine(zem_file *handle, zem_arch_family architecture,
                                       uint32_t machine) {
  const zem_machine_record *record = zem_find_arch_record(architecture, machine);
  if (record == nullptr) {
    // A failed lookup still replaces the earlier record: the handle stays readable but reports the
    // unknown architecture.
    handle->machine = &zem_unknown_arch;
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  handle->machine = record;
  return true;
}

const zem_machine_record *zem_compatible_arch_record(const zem_file *first,
                                                     const zem_file *second,
                                                     bool accept_unknown) {
  const zem_machine_record *a = first->machine;
  const zem_machine_record *b = second->machine;
  // The first input's family test decides, and it may pick either record or refuse with null.
  if (a->architecture != ZEM_ARCH_UNKNOWN && b->architecture != ZEM_ARCH_UNKNOWN)
    return a->compatible(a, b);
  // If both are unknown, the first counts as unmarked and the second as marked, so accepting them
  // returns an unknown record.
  const bool first_unmarked = a->architecture == ZEM_ARCH_UNKNOWN;
  const zem_file *unmarked = first_unmarked ? first : second;
  const zem_file *marked = first_unmarked ? second : first;
  if (accept_unknown) return marked->machine;
  // Input with the "binary" target is let through even when accept_unknown is false; other
  // unmarked input is refused.
  if (unmarked->target != nullptr && strcmp(unmarked->target->name, "binary") == 0)
    return marked->machine;
  return nullptr;
}
