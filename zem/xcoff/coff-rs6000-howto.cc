// The XCOFF relocation descriptions and their lookups: by relocation entry,
// by the library's generic codes and by name.
#include <strings.h>

#include "zem/xcoff/xcoff.h"

namespace {

// Keeps one constant table and three searches over it, which return a pointer into the table, or
// null when nothing matches. Rows 0 to 27 sit at the index equal to their type, so a type serves
// directly as a subscript; rows 28 to 30 hold the 16-bit forms of types 8, 26 and 24. The records
// are shared and constant, so code that must alter a description works on its own copy.
constexpr zem_howto_record row(uint32_t type, const char *name, uint32_t shift, int32_t size,
                               uint32_t bits, bool pcrel, zem_overflow_kind overflow,
                               uint32_t mask, bool partial = true) {
  return zem_howto_record{type, shift, size, bits, pcrel, 0,    overflow,
                          nullptr, name, partial, mask, mask, false};
}
// Fills the slot of a type without a name, so that the rows after it keep index equal to type. The
// null name also keeps it out of the lookup by name.
constexpr zem_howto_record unnamed(uint32_t type) {
  return zem_howto_record{type, 0, 0, 0, false, 0, OVERFLOW_NONE, nullptr, nullptr, false, 0, 0,
                          false};
}

constexpr zem_overflow_kind BF = OVERFLOW_BITFIELD;
constexpr zem_overflow_kind SG = OVERFLOW_SIGNED;

}  // namespace

// Inserting or removing a row among the first 28 would shift the types behind it, and the lookups
// also use the literal indexes 12, 28, 29 and 30.
constinit const zem_howto_record xcoff_howto_table[31] = {
    row(0, "R_POS", 0, 2, 32, false, BF, 0xffffffff),
    row(1, "R_NEG", 0, -2, 32, false, BF, 0xffffffff),
    row(2, "R_REL", 0, 2, 32, true, SG, 0xffffffff),
    row(3, "R_TOC", 0, 1, 16, false, BF, 0xffff),
    row(4, "R_RTB", 1, 2, 32, false, BF, 0xffffffff),
    row(5, "R_GL", 0, 1, 16, false, BF, 0xffff),
    row(6, "R_TCL", 0, 1, 16, false, BF, 0xffff),
    unnamed(7),
    row(8, "R_BA_26", 0, 2, 26, false, BF, 0x3fffffc),
    unnamed(9),
    row(10, "R_BR", 0, 2, 26, true, SG, 0x3fffffc),
    unnamed(11),
    row(12, "R_RL", 0, 1, 16, false, BF, 0xffff),
    row(13, "R_RLA", 0, 1, 16, false, BF, 0xffff),
    unnamed(14),
    row(15, "R_REF", 0, 0, 1, false, OVERFLOW_NONE, 0, false),
    unnamed(16),
    unnamed(17),
    row(18, "R_TRL", 0, 1, 16, false, BF, 0xffff),
    row(19, "R_TRLA", 0, 1, 16, false, BF, 0xffff),
    row(20, "R_RRTBI", 1, 2, 32, false, BF, 0xffffffff),
    row(21, "R_RRTBA", 1, 2, 32, false, BF, 0xffffffff),
    row(22, "R_CAI", 0, 1, 16, false, BF, 0xffff),
    row(23, "R_CREL", 0, 1, 16, false, BF, 0xffff),
    row(24, "R_RBA", 0, 2, 26, false, BF, 0x3fffffc),
    row(25, "R_RBAC", 0, 2, 32, false, BF, 0xffffffff),
    row(26, "R_RBR_26", 0, 2, 26, false, SG, 0x3fffffc),
    row(27, "R_RBRC", 0, 1, 16, false, BF, 0xffff),
    row(8, "R_BA_16", 0, 1, 16, false, BF, 0xfffc),
    row(26, "R_RBR_16", 0, 1, 16, true, SG, 0xfffc),
    row(24, "R_RBA_16", 0, 1, 16, false, SG, 0xffff),
};

constinit const zem_howto_record xcoff_dynamic_reloc_howto =
    row(0, "R_POS", 0, 2, 32, false, BF, 0xffffffff);

const zem_howto_record *xcoff_howto_of_entry(const xcoff_reloc_entry *entry) {
  // Types past the table have no description; callers refuse such entries.
  if (entry->r_rtype > 27) return nullptr;
  // The low five bits of the size byte hold the field length less one. For type 8, 0x8f gives 15,
  // a 16-bit field, and selects row 28, while 0x99 gives 25 and falls through to the 26-bit row 8.
  if ((entry->r_rsize & 0x1f) == 15) {
    if (entry->r_rtype == R_BA) return &xcoff_howto_table[28];
    if (entry->r_rtype == R_RBR) return &xcoff_howto_table[29];
    if (entry->r_rtype == R_RBA) return &xcoff_howto_table[30];
  }
  return &xcoff_howto_table[entry->r_rtype];
}

// Stores null for a type above 27, so the caller has to test the howto before using it.
void xcoff_rtype2howto(zem_reloc_record *reloc, const xcoff_reloc_entry *entry) {
  reloc->howto = xcoff_howto_of_entry(entry);
}

const zem_howto_record *xcoff_howto_for_code(zem_file *, zem_reloc_code code) {
  switch (code) {
    case ZEM_RELOC_PPC_B26: return &xcoff_howto_table[R_BR];
    case ZEM_RELOC_PPC_BA26: return &xcoff_howto_table[R_BA];
    case ZEM_RELOC_PPC_TOC16: return &xcoff_howto_table[R_TOC];
    case ZEM_RELOC_PPC_B16: return &xcoff_howto_table[29];
    case ZEM_RELOC_PPC_BA16: return &xcoff_howto_table[28];
    case ZEM_RELOC_32:
    case ZEM_RELOC_CTOR: return &xcoff_howto_table[R_POS];
    // R_POS describes 32 bits here, so a plain 16-bit code borrows row 12, which has the same kind
    // of overflow check and the mask 0xffff.
    case ZEM_RELOC_16: return &xcoff_howto_table[12];
    case ZEM_RELOC_NONE: return &xcoff_howto_table[R_REF];
    default: return nullptr;
  }
}

const zem_howto_record *xcoff_howto_for_name(zem_file *, const char *name) {
  // The null test must come first because strcasecmp needs two strings. Names match in full
  // whatever their case: "r_ba_16" finds row 28, but "R_BA" finds nothing.
  for (const zem_howto_record &howto : xcoff_howto_table)
    if (howto.name != nullptr && strcasecmp(howto.name, name) == 0) return &howto;
  return nullptr;
}
