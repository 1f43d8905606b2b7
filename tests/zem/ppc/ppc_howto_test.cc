// The PowerPC relocation descriptions: the table row by row, the index by
// type, the lookups by library code and by name, the RELA type setter, and
// the descriptions applied by the generic relocation engine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/ppc/elf32-ppc.h"
#include "zem/targets/target_list.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Names the function expected in a row's special_function slot, which special_of() turns into a
// pointer. kNoSpecial stands for a null slot, which differs from kGeneric, where the generic ELF
// function must be installed.
enum special_kind { kGeneric, kUnhandled, kHa, kNoSpecial };

// One expected description, compared field by field with the row at the same index of
// ppc_elf_howto_table. The aggregates below are filled by position, so reordering these fields
// means reordering the values in the table as well.
struct expected_row {
  uint32_t type;
  const char *name;
  // The size of the patched unit and the width of the value are separate facts. R_PPC_ADDR24
  // patches a 4-byte word but has a 26-bit value, because the two low bits that its mask 0x3fffffc
  // leaves out still count towards the range.
  unsigned bytes, bits;
  bool pc_relative;
  // The value is shifted right by shift and then left by pos before it is masked. R_PPC_VLE_REL24
  // has 1 for both, so the distance lands where it started, while the range check applies to the
  // halved value.
  uint32_t shift, pos;
  // The low-half and high-half rows take OVERFLOW_NONE because they cut a 32-bit value on purpose;
  // a check there would refuse ordinary addresses.
  zem_overflow_kind overflow;
  // The bits of the unit that may change. A mask need not be contiguous: 0x1f07ff is 5 bits at 16
  // to 20 plus 11 bits at 0 to 10, which together hold a 16-bit value. With a zero mask no bits
  // are selected.
  uint32_t dst_mask;
  special_kind special;
};

// The descriptions as the PowerPC ELF ABI lays them out, in table order.
constexpr expected_row kExpectedRows[] = {
    {0, "R_PPC_NONE", 0, 0, false, 0, 0, OVERFLOW_NONE, 0x0, kGeneric},
    {1, "R_PPC_ADDR32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kGeneric},
    {2, "R_PPC_ADDR24", 4, 26, false, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, kGeneric},
    {3, "R_PPC_ADDR16", 2, 16, false, 0, 0, OVERFLOW_BITFIELD, 0xffff, kGeneric},
    {4, "R_PPC_ADDR16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kGeneric},
    {5, "R_PPC_ADDR16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kGeneric},
    {6, "R_PPC_ADDR16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kHa},
    {7, "R_PPC_ADDR14", 4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {8, "R_PPC_ADDR14_BRTAKEN", 4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {9, "R_PPC_ADDR14_BRNTAKEN", 4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {10, "R_PPC_REL24", 4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, kGeneric},
    {11, "R_PPC_REL14", 4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {12, "R_PPC_REL14_BRTAKEN", 4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {13, "R_PPC_REL14_BRNTAKEN", 4, 16, true, 0, 0, OVERFLOW_SIGNED, 0xfffc, kGeneric},
    {14, "R_PPC_GOT16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {15, "R_PPC_GOT16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {16, "R_PPC_GOT16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {17, "R_PPC_GOT16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {18, "R_PPC_PLTREL24", 4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, kUnhandled},
    {19, "R_PPC_COPY", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kUnhandled},
    {20, "R_PPC_GLOB_DAT", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {21, "R_PPC_JMP_SLOT", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kUnhandled},
    {22, "R_PPC_RELATIVE", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kGeneric},
    {23, "R_PPC_LOCAL24PC", 4, 26, true, 0, 0, OVERFLOW_SIGNED, 0x3fffffc, kGeneric},
    {24, "R_PPC_UADDR32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kGeneric},
    {25, "R_PPC_UADDR16", 2, 16, false, 0, 0, OVERFLOW_BITFIELD, 0xffff, kGeneric},
    {26, "R_PPC_REL32", 4, 32, true, 0, 0, OVERFLOW_NONE, 0xffffffff, kGeneric},
    {27, "R_PPC_PLT32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kUnhandled},
    {28, "R_PPC_PLTREL32", 4, 32, true, 0, 0, OVERFLOW_NONE, 0x0, kUnhandled},
    {29, "R_PPC_PLT16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {30, "R_PPC_PLT16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {31, "R_PPC_PLT16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {32, "R_PPC_SDAREL16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {33, "R_PPC_SECTOFF", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {34, "R_PPC_SECTOFF_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {35, "R_PPC_SECTOFF_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {36, "R_PPC_SECTOFF_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {67, "R_PPC_TLS", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kGeneric},
    {95, "R_PPC_TLSGD", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kGeneric},
    {96, "R_PPC_TLSLD", 4, 32, false, 0, 0, OVERFLOW_NONE, 0x0, kGeneric},
    {68, "R_PPC_DTPMOD32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {78, "R_PPC_DTPREL32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {74, "R_PPC_DTPREL16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {75, "R_PPC_DTPREL16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {76, "R_PPC_DTPREL16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {77, "R_PPC_DTPREL16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {73, "R_PPC_TPREL32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {69, "R_PPC_TPREL16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {70, "R_PPC_TPREL16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {71, "R_PPC_TPREL16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {72, "R_PPC_TPREL16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {79, "R_PPC_GOT_TLSGD16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {80, "R_PPC_GOT_TLSGD16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {81, "R_PPC_GOT_TLSGD16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {82, "R_PPC_GOT_TLSGD16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {83, "R_PPC_GOT_TLSLD16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {84, "R_PPC_GOT_TLSLD16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {85, "R_PPC_GOT_TLSLD16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {86, "R_PPC_GOT_TLSLD16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {91, "R_PPC_GOT_DTPREL16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {92, "R_PPC_GOT_DTPREL16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {93, "R_PPC_GOT_DTPREL16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {94, "R_PPC_GOT_DTPREL16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {87, "R_PPC_GOT_TPREL16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {88, "R_PPC_GOT_TPREL16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {89, "R_PPC_GOT_TPREL16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {90, "R_PPC_GOT_TPREL16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {101, "R_PPC_EMB_NADDR32", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {102, "R_PPC_EMB_NADDR16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {103, "R_PPC_EMB_ADDR16_LO", 2, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {104, "R_PPC_EMB_NADDR16_HI", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {105, "R_PPC_EMB_NADDR16_HA", 2, 16, false, 16, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {106, "R_PPC_EMB_SDAI16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {107, "R_PPC_EMB_SDA2I16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {108, "R_PPC_EMB_SDA2REL", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {109, "R_PPC_EMB_SDA21", 4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {116, "R_PPC_EMB_RELSDA", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {216, "R_PPC_VLE_REL8", 2, 8, true, 1, 0, OVERFLOW_SIGNED, 0xff, kGeneric},
    {217, "R_PPC_VLE_REL15", 4, 15, true, 1, 1, OVERFLOW_SIGNED, 0xfffe, kGeneric},
    {218, "R_PPC_VLE_REL24", 4, 24, true, 1, 1, OVERFLOW_SIGNED, 0x1fffffe, kGeneric},
    {53, "R_PPC_VLE_PLTREL24", 4, 24, true, 1, 1, OVERFLOW_SIGNED, 0x1fffffe, kUnhandled},
    {219, "R_PPC_VLE_LO16A", 4, 16, false, 0, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {220, "R_PPC_VLE_LO16D", 4, 16, false, 0, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {221, "R_PPC_VLE_HI16A", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {222, "R_PPC_VLE_HI16D", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {223, "R_PPC_VLE_HA16A", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {224, "R_PPC_VLE_HA16D", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {225, "R_PPC_VLE_SDA21", 4, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
    {226, "R_PPC_VLE_SDA21_LO", 4, 16, false, 0, 0, OVERFLOW_NONE, 0xffff, kUnhandled},
    {227, "R_PPC_VLE_SDAREL_LO16A", 4, 16, false, 0, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {228, "R_PPC_VLE_SDAREL_LO16D", 4, 16, false, 0, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {229, "R_PPC_VLE_SDAREL_HI16A", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {230, "R_PPC_VLE_SDAREL_HI16D", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {231, "R_PPC_VLE_SDAREL_HA16A", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, kUnhandled},
    {232, "R_PPC_VLE_SDAREL_HA16D", 4, 16, false, 16, 0, OVERFLOW_NONE, 0x3e007ff, kUnhandled},
    {233, "R_PPC_VLE_ADDR20", 4, 20, false, 16, 0, OVERFLOW_NONE, 0x1f07ff, kGeneric},
    {248, "R_PPC_IRELATIVE", 4, 32, false, 0, 0, OVERFLOW_NONE, 0xffffffff, kUnhandled},
    {249, "R_PPC_REL16", 2, 16, true, 0, 0, OVERFLOW_SIGNED, 0xffff, kGeneric},
    {250, "R_PPC_REL16_LO", 2, 16, true, 0, 0, OVERFLOW_NONE, 0xffff, kGeneric},
    {251, "R_PPC_REL16_HI", 2, 16, true, 16, 0, OVERFLOW_NONE, 0xffff, kGeneric},
    {252, "R_PPC_REL16_HA", 2, 16, true, 16, 0, OVERFLOW_NONE, 0xffff, kHa},
    {246, "R_PPC_REL16DX_HA", 4, 16, true, 16, 0, OVERFLOW_SIGNED, 0x1fffc1, kHa},
    {52, "R_PPC_16DX_HA", 4, 16, false, 16, 0, OVERFLOW_SIGNED, 0x1fffc1, kHa},
    {253, "R_PPC_VOK_VTINHERIT", 1, 0, false, 0, 0, OVERFLOW_NONE, 0x0, kNoSpecial},
    {254, "R_PPC_VOK_VTENTRY", 1, 0, false, 0, 0, OVERFLOW_NONE, 0x0, kNoSpecial},
    {255, "R_PPC_TOC16", 2, 16, false, 0, 0, OVERFLOW_SIGNED, 0xffff, kUnhandled},
};

// Translates the compact kind of an expected row into the pointer that the real row must hold. A
// new enumerator needs a case here, or its rows would be compared with null.
zem_reloc_special_fn special_of(special_kind kind) {
  switch (kind) {
    case kGeneric:
      return zem_elf_generic_reloc_special;
    case kUnhandled:
      return ppc_elf_unhandled_reloc;
    case kHa:
      return ppc_elf_addr16_ha_reloc;
    case kNoSpecial:
      return nullptr;
  }
  // Reached when kind is none of the enumerators; it gives the function a return value on that
  // path too.
  return nullptr;
}

// Compares by index, so the order of the table matters and not just its contents. The order is not
// ascending by type: 95 and 96 come before 68, and 52 follows 246.
TEST(PpcHowto, TableMatchesTheAbiRowByRow) {
  // This has to be fatal: the loop indexes kExpectedRows with the library's count, and a larger
  // count would read past the end of the expected array.
  ASSERT_EQ(std::size(kExpectedRows), kPpcHowtoCount);
  for (unsigned i = 0; i < kPpcHowtoCount; ++i) {
    const expected_row &want = kExpectedRows[i];
    const zem_howto_record &got = ppc_elf_howto_table[i];
    // The checks in the loop do not name the row they look at, so the trace adds its index and
    // name to a failure message.
    SCOPED_TRACE(testing::Message() << "row " << i << " " << want.name);
    EXPECT_EQ(got.type, want.type);
    EXPECT_STREQ(got.name, want.name);
    // The size is asked for through the accessor and compared in bytes, so the test does not
    // depend on how the record stores it.
    EXPECT_EQ(zem_get_reloc_size(&got), want.bytes);
    EXPECT_EQ(got.bitsize, want.bits);
    EXPECT_EQ(got.pc_relative, want.pc_relative);
    EXPECT_EQ(got.rightshift, want.shift);
    EXPECT_EQ(got.bitpos, want.pos);
    EXPECT_EQ(got.overflow, want.overflow);
    EXPECT_EQ(got.dst_mask, want.dst_mask);
    EXPECT_EQ(got.special_function, special_of(want.special));
    // Every PowerPC relocation carries its addend in the RELA entry.
    EXPECT_FALSE(got.partial_inplace);
    // A zero source mask goes with the check above: no addend bits are taken from the section
    // contents.
    EXPECT_EQ(got.src_mask, 0u);
    // The two flags must agree in both directions: set together for the pc-relative rows, clear
    // together for the rest.
    EXPECT_EQ(got.pcrel_offset, got.pc_relative);
  }
}

// Walks the type numbers instead of the rows, so that gaps are tested as well as hits. The bound
// of 300 goes past the highest described type, 255, and so also tries numbers that do not fit in
// eight bits.
TEST(PpcHowto, TypeIndexFindsEveryRowAndNothingElse) {
  unsigned found = 0;
  for (uint32_t type = 0; type < 300; ++type) {
    const zem_howto_record *howto = ppc_elf_howto_of_type(type);
    // Stays null when no expected row has this type, as for 37, and the index must then return
    // null too. The linear search is needed because the rows are not sorted by type.
    const expected_row *want = nullptr;
    for (const expected_row &row : kExpectedRows)
      if (row.type == type) want = &row;
    SCOPED_TRACE(testing::Message() << "type " << type);
    if (want == nullptr) {
      EXPECT_EQ(howto, nullptr);
      continue;
    }
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(howto, nullptr);
    EXPECT_STREQ(howto->name, want->name);
    ++found;
  }
  // Counts distinct types that were found. If two rows shared a type, or a row had a type of 300
  // or more, the count would fall short of the number of rows.
  EXPECT_EQ(found, kPpcHowtoCount);
  // The embedded types that have codes but no description.
  for (uint32_t type = R_PPC_EMB_MRKREF; type <= R_PPC_EMB_BIT_FLD; ++type)
    EXPECT_EQ(ppc_elf_howto_of_type(type), nullptr);
}

// Several library codes may lead to one row: ZEM_RELOC_32 and ZEM_RELOC_CTOR both give
// R_PPC_ADDR32, and the PPC64 DS codes listed here give the plain 16-bit rows.
TEST(PpcHowto, LookupByCode) {
  struct Case {
    zem_reloc_code code;
    int type;  // -1: no description
  };
  // A row in the table does not imply a code that reaches it. R_PPC_JMP_SLOT and R_PPC_RELATIVE
  // are described as types 21 and 22, yet their codes are expected to find nothing here.
  const Case cases[] = {
      {ZEM_RELOC_NONE, R_PPC_NONE},
      {ZEM_RELOC_32, R_PPC_ADDR32},
      {ZEM_RELOC_CTOR, R_PPC_ADDR32},
      {ZEM_RELOC_PPC_BA26, R_PPC_ADDR24},
      {ZEM_RELOC_16, R_PPC_ADDR16},
      {ZEM_RELOC_PPC64_ADDR16_DS, R_PPC_ADDR16},
      {ZEM_RELOC_HI16_S, R_PPC_ADDR16_HA},
      {ZEM_RELOC_PPC_B26, R_PPC_REL24},
      {ZEM_RELOC_24_PLT_PCREL, R_PPC_PLTREL24},
      {ZEM_RELOC_GPREL16, R_PPC_SDAREL16},
      {ZEM_RELOC_HI16_S_BASEREL, R_PPC_SECTOFF_HA},
      {ZEM_RELOC_PPC_TPREL, R_PPC_TPREL32},
      {ZEM_RELOC_PPC64_DTPREL16_LO_DS, R_PPC_DTPREL16_LO},
      {ZEM_RELOC_PPC_GOT_DTPREL16_HA, R_PPC_GOT_DTPREL16_HA},
      {ZEM_RELOC_PPC_EMB_NADDR16_LO, R_PPC_EMB_ADDR16_LO},
      {ZEM_RELOC_PPC_EMB_RELSDA, R_PPC_EMB_RELSDA},
      {ZEM_RELOC_PPC_VLE_SDAREL_HA16D, R_PPC_VLE_SDAREL_HA16D},
      {ZEM_RELOC_PPC_REL16DX_HA, R_PPC_REL16DX_HA},
      {ZEM_RELOC_PPC_16DX_HA, R_PPC_16DX_HA},
      {ZEM_RELOC_HI16_S_PCREL, R_PPC_REL16_HA},
      {ZEM_RELOC_VTABLE_INHERIT, R_PPC_VOK_VTINHERIT},
      {ZEM_RELOC_VTABLE_ENTRY, R_PPC_VOK_VTENTRY},
      {ZEM_RELOC_PPC_TOC16, R_PPC_TOC16},
      {ZEM_RELOC_PPC64_TOC16_DS, R_PPC_TOC16},
      // Codes of types without a description, and codes of no PowerPC type.
      {ZEM_RELOC_PPC_EMB_MRKREF, -1},
      {ZEM_RELOC_PPC_EMB_RELSEC16, -1},
      {ZEM_RELOC_PPC_EMB_BIT_FLD, -1},
      {ZEM_RELOC_PPC_JMP_SLOT, -1},
      {ZEM_RELOC_PPC_RELATIVE, -1},
      {ZEM_RELOC_PPC64_HIGHER, -1},
      {ZEM_RELOC_PPC_VLE_REL8, R_PPC_VLE_REL8},
      {ZEM_RELOC_8, -1},
      {ZEM_RELOC_UNUSED, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    // The lookup goes through the slot of the target record, as a library user would reach it, and
    // with a null handle, so the answer has to come from the code alone.
    const zem_howto_record *howto = zem_elf32_powerpc_target.howto_for_code(nullptr, c.code);
    // The sign has to be tested before the cast below, which would turn -1 into 0xffffffff.
    if (c.type < 0) {
      EXPECT_EQ(howto, nullptr);
    } else {
      ASSERT_NE(howto, nullptr);
      EXPECT_EQ(howto->type, static_cast<uint32_t>(c.type));
    }
  }
}

// Uses the little-endian record, where the lookup by code uses the big-endian one, so the lookup
// slots of both records get exercised.
TEST(PpcHowto, LookupByNameIgnoresCase) {
  const auto lookup = [](const char *name) {
    return zem_elf32_powerpcle_target.howto_for_name(nullptr, name);
  };
  // Guards the dereference on the next line. The all-lower-case spelling shows that the comparison
  // ignores case in the prefix as well as in the suffix.
  ASSERT_NE(lookup("r_ppc_addr16_ha"), nullptr);
  EXPECT_EQ(lookup("r_ppc_addr16_ha")->type, R_PPC_ADDR16_HA);
  EXPECT_EQ(lookup("R_PPC_VLE_SDAREL_LO16D")->type, R_PPC_VLE_SDAREL_LO16D);
  EXPECT_EQ(lookup("R_Ppc_Toc16")->type, R_PPC_TOC16);
  // This name belongs to a type that has a number but no row, so the lookup must not find it.
  EXPECT_EQ(lookup("R_PPC_EMB_MRKREF"), nullptr);
  // A proper prefix of both R_PPC_ADDR16_HI and R_PPC_ADDR16_HA; it must match neither, so the
  // whole name has to be compared.
  EXPECT_EQ(lookup("R_PPC_ADDR16_H"), nullptr);
  EXPECT_EQ(lookup(""), nullptr);
}

// Lets unique_ptr release a handle through the library's own function instead of delete.
// unique_ptr does not call the deleter for a null pointer.
struct HandleDeleter {
  void operator()(zem_file *handle) const { _zem_free_handle(handle); }
};
using Handle = std::unique_ptr<zem_file, HandleDeleter>;

// Builds a handle in memory without opening a file. Name, target and direction are what these
// tests set; the name shows up in diagnostics and the target decides the byte order.
Handle named_handle(const char *name, const zem_target_record *target) {
  Handle handle(_zem_new_handle());
  // A heap copy, so the handle does not point into the caller's string.
  handle->file_name = strdup(name);
  handle->target = target;
  handle->direction = ZEM_DIR_READ;
  return handle;
}

// An unknown type is not a hard failure: the call still returns true and supplies the R_PPC_NONE
// row, so a reader can carry on. The problem shows in the message and in the error code, not in
// the return value.
TEST(PpcHowto, RelaTypeWithoutRowIsReportedAndReadAsNone) {
  Handle input = named_handle("odd.o", &zem_elf32_powerpc_target);
  // Numbers from gaps in the table: 110 lies between 109 and 116, and 247 between 246 and 248.
  for (uint32_t type : {42u, 110u, 200u, 247u}) {
    zem_reloc_record reloc{};
    zem_elf_reloc_record entry{};
    entry.r_info = zem_elf_r_info(3, type);
    // Cleared on each pass, so that the error checked below comes from this call and not from the
    // previous type.
    zem_set_error(ZEM_ERR_NONE);
    CaptureStderr();
    EXPECT_TRUE(ppc_elf_rela_to_howto(input.get(), &reloc, &entry));
    EXPECT_EQ(GetCapturedStderr(),
              "ZEM: odd.o: invalid relocation type " + std::to_string(type) + "\n");
    EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
    ASSERT_NE(reloc.howto, nullptr);
    EXPECT_EQ(reloc.howto->type, R_PPC_NONE);
  }

  zem_reloc_record reloc{};
  zem_elf_reloc_record entry{};
  // The counterpart with a described type. A large symbol index next to a type above 127 shows
  // that the symbol part of r_info does not disturb the type, and the capture shows that nothing
  // is reported.
  entry.r_info = zem_elf_r_info(0x123456, R_PPC_REL16DX_HA);
  CaptureStderr();
  EXPECT_TRUE(ppc_elf_rela_to_howto(input.get(), &reloc, &entry));
  EXPECT_EQ(GetCapturedStderr(), "");
  // Compares pointers, not contents: the entry must refer to the shared table row itself.
  EXPECT_EQ(reloc.howto, ppc_elf_howto_of_type(R_PPC_REL16DX_HA));
}

// A handle of the given byte order with one 16-byte section placed at output
// address 0x1000 + 0x20, and a symbol in it.
struct EngineFixture {
  // The fixture points into itself: slot holds the address of symbol, and section refers to
  // output. A copied fixture would still point at the original's members, so the tests use it in
  // place.
  Handle file;
  zem_section_record section{};
  zem_section_record output{};
  zem_symbol_record symbol{};
  // A relocation refers to its symbol through a pointer to a symbol pointer, so the address of
  // this member is what apply() passes on.
  zem_symbol_record *slot = &symbol;
  uint8_t contents[16] = {};

  explicit EngineFixture(const zem_target_record *target = &zem_elf32_powerpc_target)
      : file(named_handle("in.o", target)) {
    // With these values the place is P = 0x1020 + offset and the symbol is S = 0x1020 +
    // symbol.value. The addends in the tests subtract 0x1020 to reach a chosen S + A.
    output.address = 0x1000;
    section.name = ".text";
    section.size = sizeof contents;
    section.output_section = &output;
    section.output_offset = 0x20;
    symbol.name = "target";
    symbol.section = &section;
  }

  // Applies a relocation of `type` at `offset` against symbol + addend.
  zem_reloc_status apply(uint32_t type, uint32_t offset, uint32_t addend,
                         zem_file *relocatable_output = nullptr,
                         const char **error_text = nullptr) {
    // The type must have a row, since the result of the index goes into the record unchecked. The
    // record is local to the call, so one relocation cannot influence the next except through
    // contents.
    zem_reloc_record reloc{&slot, offset, addend, ppc_elf_howto_of_type(type)};
    last = reloc;
    // A null relocatable_output asks for a final relocation that patches contents; a handle there
    // asks for relocatable output, which adjusts the entry instead.
    const zem_reloc_status status = zem_perform_relocation(file.get(), &reloc, contents, &section,
                                                           relocatable_output, error_text);
    // Keeps the record as the engine left it, so that a test can look at a changed address or
    // addend after the local one is gone.
    last = reloc;
    return status;
  }
  // Reads four bytes in the byte order of the fixture's target, so offset must not exceed 12 in
  // the 16-byte buffer.
  uint32_t word(uint32_t offset) const { return file->target->read_data_u32(contents + offset); }
  void set_word(uint32_t offset, uint32_t value) {
    file->target->write_data_32(value, contents + offset);
  }

  // The most recent relocation after the engine has processed it; it is meaningful only once
  // apply() has run.
  zem_reloc_record last{};
};

// HA adds 0x8000 before taking the high half: 0x12349000 + 0x8000 = 0x12351000, which gives
// 0x1235. The extra one makes up for sign extension of the low half: 0x12350000 - 0x7000 is
// 0x12349000 again.
TEST(PpcHowtoEngine, HighAdjustedHalfAccountsForANegativeLowHalf) {
  EngineFixture f;
  // S + A = 0x12349000: the low half is negative, so HA is one above HI.
  const uint32_t addend = 0x12349000 - 0x1020;
  // The 2-byte fields sit at offsets 2, 6 and 10 because in big-endian order those are the low
  // halves of the words at 0, 4 and 8. The words read below therefore show the values with a zero
  // upper half.
  ASSERT_EQ(f.apply(R_PPC_ADDR16_HA, 2, addend), RELOC_OK);
  ASSERT_EQ(f.apply(R_PPC_ADDR16_HI, 6, addend), RELOC_OK);
  ASSERT_EQ(f.apply(R_PPC_ADDR16_LO, 10, addend), RELOC_OK);
  EXPECT_EQ(f.word(0), 0x1235u);
  EXPECT_EQ(f.word(4), 0x1234u);
  EXPECT_EQ(f.word(8), 0x9000u);
}

TEST(PpcHowtoEngine, Rel16dxHaFillsTheSplitFieldInEitherByteOrder) {
  for (const zem_target_record *target : {&zem_elf32_powerpc_target, &zem_elf32_powerpcle_target}) {
    EngineFixture f(target);
    // These bits lie outside the mask 0x1fffc1, so they must still be there after the field has
    // been filled.
    f.set_word(4, 0x4c000004);  // addpcis r0, 0
    // S + A - P = 0x12349678 with P = 0x1024: the low half is negative,
    // so HA = 0x1235.
    const uint32_t addend = 0x12349678 + 0x1024 - 0x1020;
    ASSERT_EQ(f.apply(R_PPC_REL16DX_HA, 4, addend), RELOC_OK);
    // d0 (bits 6-15 of 0x1235 >> 6), d1 (bits 1-5), d2 (bit 0).
    EXPECT_EQ(f.word(4), 0x4c000004u | (0x1235u & 0xffc1) | ((0x1235u & 0x3e) << 15));
    // The same result as a plain number, so a mistake in the expression above cannot hide: 0x1235
    // & 0xffc1 is 0x1201, and 0x34 << 15 is 0x1a0000. Together with 0x4c000004 they give
    // 0x4c1a1205.
    EXPECT_EQ(f.word(4), 0x4c1a1205u);
  }
}

TEST(PpcHowtoEngine, Rel16dxHaBeyondTheSectionIsRefused) {
  EngineFixture f;
  // The field takes 4 bytes, so at offset 14 it would cover bytes 14 to 17 of a 16-byte section.
  // The start alone is inside, so the check has to include the width.
  EXPECT_EQ(f.apply(R_PPC_REL16DX_HA, 14, 0), RELOC_OUT_OF_RANGE);
  for (uint8_t byte : f.contents) EXPECT_EQ(byte, 0);
}

TEST(PpcHowtoEngine, VleBranchesPlaceHalfTheDistance) {
  EngineFixture f;
  f.contents[0] = 0xe8;       // se_b
  f.set_word(4, 0x7a000000);  // e_bc
  f.set_word(8, 0x78000000);  // e_b
  // The symbol lies 0x40 bytes past the first two places, 0x200 before the
  // third.
  f.symbol.value = 0x40;
  // S - P is 0x1060 - 0x1020 = 0x40. The row shifts right by one and has no bit position, so 0x20
  // is stored and the opcode byte stays.
  ASSERT_EQ(f.apply(R_PPC_VLE_REL8, 0, 0), RELOC_OK);
  f.symbol.value = 0x44;
  // The value 0x44 offsets the place at 4, so the distance is 0x40 again. It is halved and then
  // moved up one bit, which is why the word shows 0x40 and not 0x20.
  ASSERT_EQ(f.apply(R_PPC_VLE_REL15, 4, 0), RELOC_OK);
  f.symbol.value = 8 - 0x200;
  ASSERT_EQ(f.apply(R_PPC_VLE_REL24, 8, 0), RELOC_OK);
  EXPECT_EQ(f.contents[0], 0xe8);
  EXPECT_EQ(f.contents[1], 0x20);  // 0x40 >> 1 in the low byte
  EXPECT_EQ(f.word(4), 0x7a000040u);
  // The distance is -0x200, and the mask keeps its bits 1 to 24: 0x1fffe00. The sign bits above
  // the field must not spill into the opcode, so the word becomes 0x79fffe00.
  EXPECT_EQ(f.word(8), 0x78000000u | (static_cast<uint32_t>(-0x200) & 0x1fffffe));
  // Out of reach of the 8-bit form.
  f.symbol.value = 0x200;
  // Half of 0x200 is 256, above the signed 8-bit maximum of 127. The largest forward distance that
  // fits is 254 bytes.
  EXPECT_EQ(f.apply(R_PPC_VLE_REL8, 0, 0), RELOC_OVERFLOW);
}

// On a final relocation the unhandled function refuses the row and explains why through the error
// text, naming the type. The contents must stay as they were.
TEST(PpcHowtoEngine, UnhandledRowsNeedTheLinker) {
  EngineFixture f;
  const char *text = nullptr;
  EXPECT_EQ(f.apply(R_PPC_GOT16, 0, 0, nullptr, &text), RELOC_DANGEROUS);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "generic linker can't handle R_PPC_GOT16");
  // The pointer still holds the first message at this point, so the comparison below also shows
  // that the second call replaced it.
  EXPECT_EQ(f.apply(R_PPC_VLE_SDA21, 0, 0, nullptr, &text), RELOC_DANGEROUS);
  EXPECT_STREQ(text, "generic linker can't handle R_PPC_VLE_SDA21");
  for (uint8_t byte : f.contents) EXPECT_EQ(byte, 0);
}

TEST(PpcHowtoEngine, RelocatableOutputMovesThePlaceOnly) {
  EngineFixture f;
  Handle out = named_handle("out.o", &zem_elf32_powerpc_target);
  out->direction = ZEM_DIR_WRITE;
  // The high-adjusted special function moves the place without asking
  // about the symbol; the unhandled one behaves as the generic one.
  EXPECT_EQ(f.apply(R_PPC_ADDR16_HA, 2, 0x10, out.get()), RELOC_OK);
  // The entry's address was relative to the input section. In the output it has to count from the
  // output section, so output_offset 0x20 is added and 2 becomes 0x22.
  EXPECT_EQ(f.last.address, 2u + 0x20);
  EXPECT_EQ(f.last.addend, 0x10u);
  EXPECT_EQ(f.apply(R_PPC_GOT16_HA, 6, 0x10, out.get()), RELOC_OK);
  EXPECT_EQ(f.last.address, 6u + 0x20);
  // The addend stays in the RELA entry, so relocatable output has no reason to touch the section
  // bytes.
  for (uint8_t byte : f.contents) EXPECT_EQ(byte, 0);
}

}  // namespace
