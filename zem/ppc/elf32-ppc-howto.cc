// The PowerPC relocation descriptions: one row per relocation type this
// backend knows, the index by type, the lookups by library code and by
// name, the RELA reader's type setter and the rows' special functions.
#include <strings.h>

#include <array>
#include <cstdio>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Field sizes by the description's size code.
enum field_size : int32_t { k1 = 0, k2 = 1, k4 = 2, kNone = 3 };

// Special functions by the rows' names for them.
constexpr zem_reloc_special_fn generic = zem_elf_generic_reloc_special;
// For types such as R_PPC_GOT16, whose value needs more than a symbol and an addend. With an
// output file given these rows act like generic ones; without one the function refuses them and
// writes nothing to the contents.
constexpr zem_reloc_special_fn unhandled = ppc_elf_unhandled_reloc;
// Four rows take this one: types 6, 52, 246 and 252. Other high-adjusted types, such as
// R_PPC_GOT16_HA, are marked unhandled instead, so a name ending in HA does not by itself mean
// that the 0x8000 adjustment is made here.
constexpr zem_reloc_special_fn ha = ppc_elf_addr16_ha_reloc;
// Taken only by the two vtable rows, types 253 and 254, whose zero width and zero mask leave no
// bits to patch. Code that calls through a row's special function has to test for null first.
constexpr zem_reloc_special_fn no_special = nullptr;

// No PowerPC relocation reads its addend from the contents: every one
// carries it in the RELA entry.
constexpr zem_howto_record row(uint32_t type, const char *name, field_size size, uint32_t bits,
                               bool pc_relative, uint32_t shift, uint32_t pos,
                               zem_overflow_kind overflow, uint32_t dst_mask,
                               zem_reloc_special_fn special) {
  // The record is filled by position, so this order must follow the fields of zem_howto_record and
  // not the parameters of row(): the shift comes second here, and the bit position comes after the
  // PC-relative flag. That flag is passed twice, so both fields it fills agree in every row. The
  // constants false and 0 stand for an addend that is not taken from the contents.
  return zem_howto_record{type,    shift, size,  bits, pc_relative, pos,        overflow,
                          special, name,  false, 0,    dst_mask,    pc_relative};
}

}  // namespace

// Rows are not sorted by type (95 follows 67, and 53 follows 218), so a type must never be used as
// a position in this table; kTypeIndex does that translation. kPpcHowtoCount has to equal the
// number of rows. More rows do not compile, while fewer would leave empty rows of type 0 at the
// end, and those would replace R_PPC_NONE in the index. The mask names the bits a relocation may
// change: for R_PPC_REL24, 0x3fffffc keeps the top six bits and the lowest two of the instruction
// word.
constexpr zem_howto_record ppc_elf_howto_table[kPpcHowtoCount] = {
    row(0, "R_PPC_NONE", kNone, 0, false, 0, 0, OVERFLOW_NONE, 0x0, generic),
    row(1, "R_PPC_ADDR32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, generic),
    row(2, "R_PPC_ADDR24", k4, 26, false, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, generic),
    row(3, "R_PPC_ADDR16", k2, 16, false, 0, 0, OVERFLOW_BITFIELD, 0xffff, generic),
    row(4, "R_PPC_ADDR16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, generic),
    row(5, "R_PPC_ADDR16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, generic),
    row(6, "R_PPC_ADDR16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, ha),
    row(7, "R_PPC_ADDR14", k4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(8, "R_PPC_ADDR14_BRTAKEN", k4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(9, "R_PPC_ADDR14_BRNTAKEN", k4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(10, "R_PPC_REL24", k4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, generic),
    row(11, "R_PPC_REL14", k4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(12, "R_PPC_REL14_BRTAKEN", k4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(13, "R_PPC_REL14_BRNTAKEN", k4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, generic),
    row(14, "R_PPC_GOT16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(15, "R_PPC_GOT16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(16, "R_PPC_GOT16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(17, "R_PPC_GOT16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(18, "R_PPC_PLTREL24", k4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, unhandled),
    row(19, "R_PPC_COPY", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, unhandled),
    row(20, "R_PPC_GLOB_DAT", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(21, "R_PPC_JMP_SLOT", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, unhandled),
    row(22, "R_PPC_RELATIVE", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, generic),
    row(23, "R_PPC_LOCAL24PC", k4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, generic),
    row(24, "R_PPC_UADDR32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, generic),
    row(25, "R_PPC_UADDR16", k2, 16, false, 0, 0, OVERFLOW_BITFIELD, 0xffff, generic),
    row(26, "R_PPC_REL32", k4, 32, true, 0, 0, OVERFLOW_NONE, 0xffffffff, generic),
    row(27, "R_PPC_PLT32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, unhandled),
    row(28, "R_PPC_PLTREL32", k4, 32, true, 0, 0, OVERFLOW_NONE, 0x0, unhandled),
    row(29, "R_PPC_PLT16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(30, "R_PPC_PLT16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(31, "R_PPC_PLT16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(32, "R_PPC_SDAREL16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(33, "R_PPC_SECTOFF", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(34, "R_PPC_SECTOFF_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(35, "R_PPC_SECTOFF_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(36, "R_PPC_SECTOFF_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(67, "R_PPC_TLS", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, generic),
    row(95, "R_PPC_TLSGD", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, generic),
    row(96, "R_PPC_TLSLD", k4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, generic),
    row(68, "R_PPC_DTPMOD32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(78, "R_PPC_DTPREL32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(74, "R_PPC_DTPREL16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(75, "R_PPC_DTPREL16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(76, "R_PPC_DTPREL16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(77, "R_PPC_DTPREL16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(73, "R_PPC_TPREL32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(69, "R_PPC_TPREL16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(70, "R_PPC_TPREL16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(71, "R_PPC_TPREL16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(72, "R_PPC_TPREL16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(79, "R_PPC_GOT_TLSGD16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(80, "R_PPC_GOT_TLSGD16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(81, "R_PPC_GOT_TLSGD16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(82, "R_PPC_GOT_TLSGD16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(83, "R_PPC_GOT_TLSLD16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(84, "R_PPC_GOT_TLSLD16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(85, "R_PPC_GOT_TLSLD16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(86, "R_PPC_GOT_TLSLD16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(91, "R_PPC_GOT_DTPREL16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(92, "R_PPC_GOT_DTPREL16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(93, "R_PPC_GOT_DTPREL16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(94, "R_PPC_GOT_DTPREL16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(87, "R_PPC_GOT_TPREL16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(88, "R_PPC_GOT_TPREL16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(89, "R_PPC_GOT_TPREL16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(90, "R_PPC_GOT_TPREL16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(101, "R_PPC_EMB_NADDR32", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(102, "R_PPC_EMB_NADDR16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(103, "R_PPC_EMB_ADDR16_LO", k2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(104, "R_PPC_EMB_NADDR16_HI", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(105, "R_PPC_EMB_NADDR16_HA", k2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(106, "R_PPC_EMB_SDAI16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(107, "R_PPC_EMB_SDA2I16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(108, "R_PPC_EMB_SDA2REL", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(109, "R_PPC_EMB_SDA21", k4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(116, "R_PPC_EMB_RELSDA", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(216, "R_PPC_VLE_REL8", k2, 8, true, 1, 0, OVERFLOW_SIGNED, 0xff, generic),
    row(217, "R_PPC_VLE_REL15", k4, 15, true, 1, 1, OVERFLOW_SIGNED, 0xfffe, generic),
    row(218, "R_PPC_VLE_REL24", k4, 24, true, 1, 1, OVERFLOW_SIGNED, 0x1fffffe, generic),
    row(53, "R_PPC_VLE_PLTREL24", k4, 24, true, 1, 1, OVERFLOW_SIGNED, 0x1fffffe, unhandled),
    row(219, "R_PPC_VLE_LO16A", k4, 16, false, 0, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(220, "R_PPC_VLE_LO16D", k4, 16, false, 0, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(221, "R_PPC_VLE_HI16A", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(222, "R_PPC_VLE_HI16D", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(223, "R_PPC_VLE_HA16A", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(224, "R_PPC_VLE_HA16D", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(225, "R_PPC_VLE_SDA21", k4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
    row(226, "R_PPC_VLE_SDA21_LO", k4, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, unhandled),
    row(227, "R_PPC_VLE_SDAREL_LO16A", k4, 16, false, 0, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(228, "R_PPC_VLE_SDAREL_LO16D", k4, 16, false, 0, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(229, "R_PPC_VLE_SDAREL_HI16A", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(230, "R_PPC_VLE_SDAREL_HI16D", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(231, "R_PPC_VLE_SDAREL_HA16A", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, unhandled),
    row(232, "R_PPC_VLE_SDAREL_HA16D", k4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, unhandled),
    row(233, "R_PPC_VLE_ADDR20", k4, 20, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, generic),
    row(248, "R_PPC_IRELATIVE", k4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, unhandled),
    row(249, "R_PPC_REL16", k2, 16, true, 0, 0, OVERFLOW_SIGNED, 0xffff, generic),
    row(250, "R_PPC_REL16_LO", k2, 16, true, 0, 0, OVERFLOW_NONE, 0xffff, generic),
    row(251, "R_PPC_REL16_HI", k2, 16, true, 16, 0, OVERFLOW_NONE, 0xffff, generic),
    row(252, "R_PPC_REL16_HA", k2, 16, true, 16, 0, OVERFLOW_NONE, 0xffff, ha),
    row(246, "R_PPC_REL16DX_HA", k4, 16, true, 16, 0, OVERFLOW_SIGNED, 0x1fffc1, ha),
    row(52, "R_PPC_16DX_HA", k4, 16, false, 16, 0, OVERFLOW_SIGNED, 0x1fffc1, ha),
    row(253, "R_PPC_VOK_VTINHERIT", k1, 0, false, 0, 0, OVERFLOW_NONE, 0x0, no_special),
    row(254, "R_PPC_VOK_VTENTRY", k1, 0, false, 0, 0, OVERFLOW_NONE, 0x0, no_special),
    row(255, "R_PPC_TOC16", k2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, unhandled),
};

namespace {

using howto_index = std::array<const zem_howto_record *, 256>;

// Guards the unchecked subscript in make_index(): the index has 256 entries, so 255 is the highest
// type a row may have. The type is unsigned, which makes the upper bound the only one to test.
constexpr bool all_types_fit() {
  for (const zem_howto_record &howto : ppc_elf_howto_table)
    if (howto.type > 255) return false;
  return true;
}
// Adding a row with a larger type stops the build here with a readable reason. The size of
// howto_index and the limit in all_types_fit() have to be changed together.
static_assert(all_types_fit(), "a relocation row's type does not fit the type index");

// Entry t is the row of type t, null where no row has that type. Built at
// compile time, so no lookup can see it half filled.
constexpr howto_index make_index() {
  // The empty braces set every entry to null, which is what marks the gaps, such as types 37 to
  // 51, as having no row.
  howto_index index{};
  // If two rows had the same type, the later one would silently win, so types must be unique in
  // the table. The stored pointers lead into the static table itself: they stay valid for the
  // whole run, and nobody has to free them.
  for (const zem_howto_record &howto : ppc_elf_howto_table) index[howto.type] = &howto;
  return index;
}
constexpr howto_index kTypeIndex = make_index();

// One step from a library code to an ELF type. Several codes may lead to the same type:
// ZEM_RELOC_32 and ZEM_RELOC_CTOR both give R_PPC_ADDR32, and the DS codes give the plain 16-bit
// types. The map therefore cannot be read backwards to a single code. Some rows have no code at
// all, for example R_PPC_RELATIVE and R_PPC_IRELATIVE, and are found only by type or by name.
struct code_mapping {
  zem_reloc_code code;
  uint32_t type;
};

// Types 110-115 have codes but no row: their lookups answer none.
constexpr code_mapping kCodeTypes[] = {
    {ZEM_RELOC_NONE, R_PPC_NONE},
    {ZEM_RELOC_32, R_PPC_ADDR32},
    {ZEM_RELOC_CTOR, R_PPC_ADDR32},
    {ZEM_RELOC_PPC_BA26, R_PPC_ADDR24},
    {ZEM_RELOC_16, R_PPC_ADDR16},
    {ZEM_RELOC_PPC64_ADDR16_DS, R_PPC_ADDR16},
    {ZEM_RELOC_LO16, R_PPC_ADDR16_LO},
    {ZEM_RELOC_PPC64_ADDR16_LO_DS, R_PPC_ADDR16_LO},
    {ZEM_RELOC_HI16, R_PPC_ADDR16_HI},
    {ZEM_RELOC_HI16_S, R_PPC_ADDR16_HA},
    {ZEM_RELOC_PPC_BA16, R_PPC_ADDR14},
    {ZEM_RELOC_PPC_BA16_BRTAKEN, R_PPC_ADDR14_BRTAKEN},
    {ZEM_RELOC_PPC_BA16_BRNTAKEN, R_PPC_ADDR14_BRNTAKEN},
    {ZEM_RELOC_PPC_B26, R_PPC_REL24},
    {ZEM_RELOC_PPC_B16, R_PPC_REL14},
    {ZEM_RELOC_PPC_B16_BRTAKEN, R_PPC_REL14_BRTAKEN},
    {ZEM_RELOC_PPC_B16_BRNTAKEN, R_PPC_REL14_BRNTAKEN},
    {ZEM_RELOC_16_GOTOFF, R_PPC_GOT16},
    {ZEM_RELOC_PPC64_GOT16_DS, R_PPC_GOT16},
    {ZEM_RELOC_LO16_GOTOFF, R_PPC_GOT16_LO},
    {ZEM_RELOC_PPC64_GOT16_LO_DS, R_PPC_GOT16_LO},
    {ZEM_RELOC_HI16_GOTOFF, R_PPC_GOT16_HI},
    {ZEM_RELOC_HI16_S_GOTOFF, R_PPC_GOT16_HA},
    {ZEM_RELOC_24_PLT_PCREL, R_PPC_PLTREL24},
    {ZEM_RELOC_PPC_COPY, R_PPC_COPY},
    {ZEM_RELOC_PPC_GLOB_DAT, R_PPC_GLOB_DAT},
    {ZEM_RELOC_PPC_LOCAL24PC, R_PPC_LOCAL24PC},
    {ZEM_RELOC_32_PCREL, R_PPC_REL32},
    {ZEM_RELOC_32_PLTOFF, R_PPC_PLT32},
    {ZEM_RELOC_32_PLT_PCREL, R_PPC_PLTREL32},
    {ZEM_RELOC_LO16_PLTOFF, R_PPC_PLT16_LO},
    {ZEM_RELOC_PPC64_PLT16_LO_DS, R_PPC_PLT16_LO},
    {ZEM_RELOC_HI16_PLTOFF, R_PPC_PLT16_HI},
    {ZEM_RELOC_HI16_S_PLTOFF, R_PPC_PLT16_HA},
    {ZEM_RELOC_GPREL16, R_PPC_SDAREL16},
    {ZEM_RELOC_16_BASEREL, R_PPC_SECTOFF},
    {ZEM_RELOC_PPC64_SECTOFF_DS, R_PPC_SECTOFF},
    {ZEM_RELOC_LO16_BASEREL, R_PPC_SECTOFF_LO},
    {ZEM_RELOC_PPC64_SECTOFF_LO_DS, R_PPC_SECTOFF_LO},
    {ZEM_RELOC_HI16_BASEREL, R_PPC_SECTOFF_HI},
    {ZEM_RELOC_HI16_S_BASEREL, R_PPC_SECTOFF_HA},
    {ZEM_RELOC_PPC_16DX_HA, R_PPC_16DX_HA},
    {ZEM_RELOC_PPC_TLS, R_PPC_TLS},
    {ZEM_RELOC_PPC_DTPMOD, R_PPC_DTPMOD32},
    {ZEM_RELOC_PPC_TPREL16, R_PPC_TPREL16},
    {ZEM_RELOC_PPC64_TPREL16_DS, R_PPC_TPREL16},
    {ZEM_RELOC_PPC_TPREL16_LO, R_PPC_TPREL16_LO},
    {ZEM_RELOC_PPC64_TPREL16_LO_DS, R_PPC_TPREL16_LO},
    {ZEM_RELOC_PPC_TPREL16_HI, R_PPC_TPREL16_HI},
    {ZEM_RELOC_PPC_TPREL16_HA, R_PPC_TPREL16_HA},
    {ZEM_RELOC_PPC_TPREL, R_PPC_TPREL32},
    {ZEM_RELOC_PPC_DTPREL16, R_PPC_DTPREL16},
    {ZEM_RELOC_PPC64_DTPREL16_DS, R_PPC_DTPREL16},
    {ZEM_RELOC_PPC_DTPREL16_LO, R_PPC_DTPREL16_LO},
    {ZEM_RELOC_PPC64_DTPREL16_LO_DS, R_PPC_DTPREL16_LO},
    {ZEM_RELOC_PPC_DTPREL16_HI, R_PPC_DTPREL16_HI},
    {ZEM_RELOC_PPC_DTPREL16_HA, R_PPC_DTPREL16_HA},
    {ZEM_RELOC_PPC_DTPREL, R_PPC_DTPREL32},
    {ZEM_RELOC_PPC_GOT_TLSGD16, R_PPC_GOT_TLSGD16},
    {ZEM_RELOC_PPC_GOT_TLSGD16_LO, R_PPC_GOT_TLSGD16_LO},
    {ZEM_RELOC_PPC_GOT_TLSGD16_HI, R_PPC_GOT_TLSGD16_HI},
    {ZEM_RELOC_PPC_GOT_TLSGD16_HA, R_PPC_GOT_TLSGD16_HA},
    {ZEM_RELOC_PPC_GOT_TLSLD16, R_PPC_GOT_TLSLD16},
    {ZEM_RELOC_PPC_GOT_TLSLD16_LO, R_PPC_GOT_TLSLD16_LO},
    {ZEM_RELOC_PPC_GOT_TLSLD16_HI, R_PPC_GOT_TLSLD16_HI},
    {ZEM_RELOC_PPC_GOT_TLSLD16_HA, R_PPC_GOT_TLSLD16_HA},
    {ZEM_RELOC_PPC_GOT_TPREL16, R_PPC_GOT_TPREL16},
    {ZEM_RELOC_PPC_GOT_TPREL16_LO, R_PPC_GOT_TPREL16_LO},
    {ZEM_RELOC_PPC_GOT_TPREL16_HI, R_PPC_GOT_TPREL16_HI},
    {ZEM_RELOC_PPC_GOT_TPREL16_HA, R_PPC_GOT_TPREL16_HA},
    {ZEM_RELOC_PPC_GOT_DTPREL16, R_PPC_GOT_DTPREL16},
    {ZEM_RELOC_PPC_GOT_DTPREL16_LO, R_PPC_GOT_DTPREL16_LO},
    {ZEM_RELOC_PPC_GOT_DTPREL16_HI, R_PPC_GOT_DTPREL16_HI},
    {ZEM_RELOC_PPC_GOT_DTPREL16_HA, R_PPC_GOT_DTPREL16_HA},
    {ZEM_RELOC_PPC_TLSGD, R_PPC_TLSGD},
    {ZEM_RELOC_PPC_TLSLD, R_PPC_TLSLD},
    {ZEM_RELOC_PPC_EMB_NADDR32, R_PPC_EMB_NADDR32},
    {ZEM_RELOC_PPC_EMB_NADDR16, R_PPC_EMB_NADDR16},
    {ZEM_RELOC_PPC_EMB_NADDR16_LO, R_PPC_EMB_ADDR16_LO},
    {ZEM_RELOC_PPC_EMB_NADDR16_HI, R_PPC_EMB_NADDR16_HI},
    {ZEM_RELOC_PPC_EMB_NADDR16_HA, R_PPC_EMB_NADDR16_HA},
    {ZEM_RELOC_PPC_EMB_SDAI16, R_PPC_EMB_SDAI16},
    {ZEM_RELOC_PPC_EMB_SDA2I16, R_PPC_EMB_SDA2I16},
    {ZEM_RELOC_PPC_EMB_SDA2REL, R_PPC_EMB_SDA2REL},
    {ZEM_RELOC_PPC_EMB_SDA21, R_PPC_EMB_SDA21},
    {ZEM_RELOC_PPC_EMB_MRKREF, R_PPC_EMB_MRKREF},
    {ZEM_RELOC_PPC_EMB_RELSEC16, R_PPC_EMB_RELSEC16},
    {ZEM_RELOC_PPC_EMB_RELST_LO, R_PPC_EMB_RELST_LO},
    {ZEM_RELOC_PPC_EMB_RELST_HI, R_PPC_EMB_RELST_HI},
    {ZEM_RELOC_PPC_EMB_RELST_HA, R_PPC_EMB_RELST_HA},
    {ZEM_RELOC_PPC_EMB_BIT_FLD, R_PPC_EMB_BIT_FLD},
    {ZEM_RELOC_PPC_EMB_RELSDA, R_PPC_EMB_RELSDA},
    {ZEM_RELOC_PPC_VLE_REL8, R_PPC_VLE_REL8},
    {ZEM_RELOC_PPC_VLE_REL15, R_PPC_VLE_REL15},
    {ZEM_RELOC_PPC_VLE_REL24, R_PPC_VLE_REL24},
    {ZEM_RELOC_PPC_VLE_LO16A, R_PPC_VLE_LO16A},
    {ZEM_RELOC_PPC_VLE_LO16D, R_PPC_VLE_LO16D},
    {ZEM_RELOC_PPC_VLE_HI16A, R_PPC_VLE_HI16A},
    {ZEM_RELOC_PPC_VLE_HI16D, R_PPC_VLE_HI16D},
    {ZEM_RELOC_PPC_VLE_HA16A, R_PPC_VLE_HA16A},
    {ZEM_RELOC_PPC_VLE_HA16D, R_PPC_VLE_HA16D},
    {ZEM_RELOC_PPC_VLE_SDA21, R_PPC_VLE_SDA21},
    {ZEM_RELOC_PPC_VLE_SDA21_LO, R_PPC_VLE_SDA21_LO},
    {ZEM_RELOC_PPC_VLE_SDAREL_LO16A, R_PPC_VLE_SDAREL_LO16A},
    {ZEM_RELOC_PPC_VLE_SDAREL_LO16D, R_PPC_VLE_SDAREL_LO16D},
    {ZEM_RELOC_PPC_VLE_SDAREL_HI16A, R_PPC_VLE_SDAREL_HI16A},
    {ZEM_RELOC_PPC_VLE_SDAREL_HI16D, R_PPC_VLE_SDAREL_HI16D},
    {ZEM_RELOC_PPC_VLE_SDAREL_HA16A, R_PPC_VLE_SDAREL_HA16A},
    {ZEM_RELOC_PPC_VLE_SDAREL_HA16D, R_PPC_VLE_SDAREL_HA16D},
    {ZEM_RELOC_PPC_REL16DX_HA, R_PPC_REL16DX_HA},
    {ZEM_RELOC_16_PCREL, R_PPC_REL16},
    {ZEM_RELOC_LO16_PCREL, R_PPC_REL16_LO},
    {ZEM_RELOC_HI16_PCREL, R_PPC_REL16_HI},
    {ZEM_RELOC_HI16_S_PCREL, R_PPC_REL16_HA},
    {ZEM_RELOC_VTABLE_INHERIT, R_PPC_VOK_VTINHERIT},
    {ZEM_RELOC_VTABLE_ENTRY, R_PPC_VOK_VTENTRY},
    {ZEM_RELOC_PPC_TOC16, R_PPC_TOC16},
    {ZEM_RELOC_PPC64_TOC16_DS, R_PPC_TOC16},
};

}  // namespace

// The other lookups and the RELA reader rely on this bounds check. A type beyond the index, such
// as 300, and a gap inside it, such as 40, both give null, so callers have one case to test before
// they use the row.
const zem_howto_record *ppc_elf_howto_of_type(uint32_t type) {
  return type < kTypeIndex.size() ? kTypeIndex[type] : nullptr;
}

// Goes from code to type in kCodeTypes and then from type to row in the index. The file argument
// is not used. The scan is linear and stops at the first entry with the code, so a second entry
// for the same code would have no effect.
const zem_howto_record *ppc_elf_howto_for_code(zem_file *, zem_reloc_code code) {
  for (const code_mapping &mapping : kCodeTypes)
    if (mapping.code == code) return ppc_elf_howto_of_type(mapping.type);
  // Null therefore has two causes that a caller cannot tell apart: the code is not in the list, or
  // it is listed with a type that has no row, such as R_PPC_EMB_MRKREF.
  return nullptr;
}

// Compares without regard to case, so "r_ppc_rel24" finds the row of type 10. The whole name must
// match, prefix included; "REL24" finds nothing.
const zem_howto_record *ppc_elf_howto_for_name(zem_file *, const char *name) {
  if (name == nullptr) return nullptr;
  // The null test keeps strcasecmp away from a row without a name, which an empty row at the end
  // of the table would be.
  for (const zem_howto_record &howto : ppc_elf_howto_table)
    if (howto.name != nullptr && strcasecmp(howto.name, name) == 0) return &howto;
  return nullptr;
}

// A type without a row is reported and read as R_PPC_NONE, so that reading
// goes on and the relocation does nothing; no missing row is ever used.
bool ppc_elf_rela_to_howto(zem_file *handle, zem_reloc_record *reloc,
                           zem_elf_reloc_record *elf_reloc) {
  // Only the type is taken from r_info here, and only the howto of the record is written. The
  // symbol, address and addend of the relocation are left to the caller.
  const uint32_t type = zem_elf_r_type(elf_reloc->r_info);
  const zem_howto_record *howto = ppc_elf_howto_of_type(type);
  if (howto == nullptr) {
    // The %B directive takes the file handle and %d an int, so the order of the arguments and the
    // cast both belong to the format. A translated text has to keep the same directives in the
    // same order.
    _zem_emit_message(zem_translate("%B: invalid relocation type %d"), handle,
                      static_cast<int>(type));
    // The result is true even on this path, so the error code and the message are the only signs
    // of a bad type. A caller that wants to reject the input has to look at the error, not at the
    // return value.
    zem_set_error(ZEM_ERR_BAD_VALUE);
    // This lookup cannot give null, because the table has a row of type 0. That row has no field
    // size and a zero mask, so applying it leaves the contents as they are.
    howto = ppc_elf_howto_of_type(R_PPC_NONE);
  }
  reloc->howto = howto;
  return true;
}

// Chooses by the output file. When there is one, the relocation is to be kept in the output, and
// the generic function can carry it over without knowing its value. When there is none, the value
// would be needed now, so the call fails with a text that names the type.
zem_reloc_status ppc_elf_unhandled_reloc(zem_file *input, zem_reloc_record *reloc,
                                         zem_symbol_record *symbol, void *data,
                                         zem_section_record *input_section, zem_file *output,
                                         const char **error_text) {
  if (output != nullptr)
    return zem_elf_generic_reloc_special(input, reloc, symbol, data, input_section, output,
                                         error_text);
  if (error_text != nullptr) {
    // Static, because the caller gets a pointer to this text after the function has returned. Each
    // later failure overwrites it, so the text has to be used or copied before the next relocation
    // is processed, and it must not be freed.
    static char text[128];
    // A longer text is cut to 127 characters and still ends in a null byte. The row must have a
    // name, and reloc->howto must already be set, as ppc_elf_rela_to_howto() does.
    snprintf(text, sizeof text, zem_translate("generic linker can't handle %s"),
             reloc->howto->name);
    *error_text = text;
  }
  // Returned whether or not the caller asked for a text, so a null error_text loses the
  // explanation but never the failure.
  return RELOC_DANGEROUS;
}

namespace {

// The place a relocation patches, in output addresses.
uint32_t place_of(const zem_reloc_record *reloc, const zem_section_record *input_section) {
  // A section without an output section counts as starting at address 0. For example, a relocation
  // at 0x10 in a section placed 0x200 into an output section at 0x10000000 patches 0x10000210.
  const zem_section_record *out = input_section->output_section;
  return reloc->address + input_section->output_offset + (out != nullptr ? out->address : 0);
}

// The final address of a symbol, built like place_of() so that the two can be subtracted for a
// PC-relative value. The symbol must have a section, since it is read without a test.
uint32_t symbol_address(const zem_symbol_record *symbol) {
  const zem_section_record *section = symbol->section;
  // The value of a common symbol is not an offset into a section, so it must not be added to the
  // address.
  const uint32_t value = zem_is_com_section(section) ? 0 : symbol->value;
  const zem_section_record *out = section->output_section;
  return value + section->output_offset + (out != nullptr ? out->address : 0);
}

// How many bytes of the section's contents may be patched. For a file that is not being written, a
// recorded size from before relaxation takes precedence: if a section of 0x100 bytes has shrunk to
// 0xf0, the limit stays 0x100. A recorded size of 0 means that there is none, and the current size
// applies.
uint64_t contents_limit(const zem_file *input, const zem_section_record *section) {
  return input->direction != ZEM_DIR_WRITE && section->size_before_relax != 0
             ? section->size_before_relax
             : section->size;
}

}  // namespace

// Ends in one of three ways. With an output file it only moves the relocation. In a final link it
// adjusts the addend and, for every type except R_PPC_REL16DX_HA, returns RELOC_CONTINUE so that
// the engine computes and stores the value. For R_PPC_REL16DX_HA it patches the instruction
// itself, because the value is split over separate bit fields, which a single shift and mask
// cannot produce.
zem_reloc_status ppc_elf_addr16_ha_reloc(zem_file *input, zem_reloc_record *reloc,
                                         zem_symbol_record *symbol, void *data,
                                         zem_section_record *input_section, zem_file *output,
                                         const char **) {
  // The relocation goes on into the output, so its address has to become relative to the output
  // section. The addend must stay as it is: the 0x8000 belongs to the final link, and adding it
  // here as well would count it twice.
  if (output != nullptr) {
    reloc->address += input_section->output_offset;
    return RELOC_OK;
  }
  // The engine shifts the value right by 16; adding half of that first
  // gives the high half adjusted for a negative low half.
  reloc->addend += 0x8000;
  // The adjusted addend stays in the record, where the engine picks it up. For a symbol at
  // 0x12348000 the sum is 0x12350000 and the high half 0x1235; the low half 0x8000, read as a
  // signed number, then takes 0x8000 off again. Running this function twice on one record would
  // add the adjustment twice.
  if (reloc->howto->type != R_PPC_REL16DX_HA) return RELOC_CONTINUE;

  // The sum is made in 64 bits so that an address close to 0xffffffff cannot wrap round and pass.
  // In a section of 0x100 bytes, address 0xfc is the last one accepted, as the instruction takes
  // four bytes. This has to come before the contents are read.
  if (uint64_t{reloc->address} + 4 > contents_limit(input, input_section))
    return RELOC_OUT_OF_RANGE;
  // Symbol plus addend minus place, where the addend already includes the 0x8000. With a symbol at
  // 0x10020000, an original addend of 0 and a place of 0x10000010, the sum is 0x27ff0 and the
  // value 2.
  const uint32_t value =
      (symbol_address(symbol) + reloc->addend - place_of(reloc, input_section)) >> 16;
  uint8_t *field = static_cast<uint8_t *>(data) + reloc->address;
  // Read and written through the target's own functions, so that the byte order is that of the
  // input file and not of the host.
  uint32_t insn = input->target->read_data_u32(field);
  // The mask is the same as dst_mask in the type's row. The old field must be cleared first,
  // because the new bits are only ORed in.
  insn &= ~uint32_t{0x1fffc1};
  // Bits 0 and 6 to 15 of the value stay where they are, and bits 1 to 5 move up by 15 to bits 16
  // to 20. For the value 0x1235 that is 0x1201 and 0x34 << 15, which is 0x1a0000, giving 0x1a1201
  // together.
  insn |= (value & 0xffc1) | ((value & 0x3e) << 15);
  input->target->write_data_32(insn, field);
  // Not RELOC_CONTINUE: the engine would then apply the value a second time, in its own unsplit
  // form.
  return RELOC_OK;
}
