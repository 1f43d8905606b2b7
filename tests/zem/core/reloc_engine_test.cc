// The relocation engine: overflow tests, field updates, range checks and the
// code names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zem/core/file.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/targets/target_list.h"

namespace {

struct HandleDeleter {
  void operator()(zem_file *h) const { _zem_free_handle(h); }
};

// A big-endian handle with one section of `size` bytes at output address
// 0x1000 and a symbol of value 0x10 in it.
struct Fixture {
  std::unique_ptr<zem_file, HandleDeleter> file{_zem_new_handle()};
  zem_section_record section{};
  zem_section_record output{};
  zem_symbol_record symbol{};
  // Relocation records point at this slot, and the slot and the symbol point back into the
  // fixture. A copied or moved Fixture would still refer to the old object, so tests build it in
  // place.
  zem_symbol_record *slot = &symbol;

  explicit Fixture(uint32_t size) {
    file->target = &zem_elf32_powerpc_target;
    file->direction = ZEM_DIR_READ;
    output.address = 0x1000;
    section.name = ".text";
    section.size = size;
    section.output_section = &output;
    // Together with the symbol's value this puts the symbol at 0x1000 + 0x20 + 0x10 = 0x1030 in
    // the output.
    section.output_offset = 0x20;
    symbol.section = &section;
    symbol.value = 0x10;
  }
};

constexpr zem_howto_record howto(int32_t size, uint32_t bits, zem_overflow_kind overflow,
                                 bool pcrel = false, uint32_t mask = 0xffffffff,
                                 uint32_t rightshift = 0) {
  // The same mask serves for the bits read from the field and the bits written to it, so what the
  // field already holds is added to the relocation. Tests that expect a plain value therefore
  // start from zeroed data.
  return {1, rightshift, size, bits, pcrel, 0, overflow, nullptr, "TEST", false, mask, mask, false};
}

TEST(RelocEngine, OverflowChecksFollowTheirKind) {
  struct Case {
    zem_overflow_kind kind;
    uint32_t bits, shift, value;
    zem_reloc_status expected;
  };
  // A bitfield accepts a value whose bits above the field are all zeros or all ones, so 0xffff and
  // 0xffff8000 fit 16 bits and 0x00010000 does not. Signed stops at 0x7fff, which makes 0x8000 too
  // large. With a shift the value is tested after shifting: 0x10000000 >> 2 is 0x4000000, which
  // needs 27 bits and so overflows 26.
  const Case cases[] = {
      {OVERFLOW_BITFIELD, 16, 0, 0xffff, RELOC_OK},
      {OVERFLOW_BITFIELD, 16, 0, 0xffff8000, RELOC_OK},
      {OVERFLOW_BITFIELD, 16, 0, 0x00010000, RELOC_OVERFLOW},
      {OVERFLOW_SIGNED, 16, 0, 0x7fff, RELOC_OK},
      {OVERFLOW_SIGNED, 16, 0, 0xffff8000, RELOC_OK},
      {OVERFLOW_SIGNED, 16, 0, 0x8000, RELOC_OVERFLOW},
      {OVERFLOW_UNSIGNED, 16, 0, 0xffff, RELOC_OK},
      {OVERFLOW_UNSIGNED, 16, 0, 0x10000, RELOC_OVERFLOW},
      {OVERFLOW_UNSIGNED, 26, 2, 0x10000000, RELOC_OVERFLOW},
      {OVERFLOW_BITFIELD, 32, 0, 0xffffffff, RELOC_OK},
      {OVERFLOW_BITFIELD, 32, 0, 0x80000000, RELOC_OK},
      {OVERFLOW_NONE, 8, 0, 0xffffffff, RELOC_OK},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zem_check_overflow(c.kind, c.bits, c.shift, 32, c.value), c.expected)
        << "kind " << int(c.kind) << " bits " << c.bits << " value " << std::hex << c.value;
}

TEST(RelocEngine, RelocateContentsAddsInPlaceAndChecksTheSum) {
  Fixture f(8);
  // The field already holds 0x7fff: adding 1 leaves the signed range.
  const zem_howto_record signed16 = howto(1, 16, OVERFLOW_SIGNED, false, 0xffff);
  uint8_t field[2] = {0x7f, 0xff};
  EXPECT_EQ(_zem_relocate_contents(&signed16, f.file.get(), 1, field), RELOC_OVERFLOW);
  // The sum 0x8000 is stored although the call reports an overflow, so a caller cannot take that
  // status to mean that the field is unchanged.
  EXPECT_EQ(field[0], 0x80);
  EXPECT_EQ(field[1], 0x00);

  // Only the destination bits change; the value is stored shifted.
  const zem_howto_record branch = {2,     0,     2, 26,         true, 0, OVERFLOW_SIGNED, nullptr,
                                   "B24", false, 0, 0x03fffffc, false};
  uint8_t insn[4] = {0x48, 0x00, 0x00, 0x01};
  // The mask 0x03fffffc leaves out the top six and the lowest two bits, so 0x48 and the final 1
  // survive, and 0x48000001 becomes 0x48000101.
  EXPECT_EQ(_zem_relocate_contents(&branch, f.file.get(), 0x100, insn), RELOC_OK);
  EXPECT_EQ(std::vector<uint8_t>(insn, insn + 4), (std::vector<uint8_t>{0x48, 0x00, 0x01, 0x01}));

  // Negative size codes subtract.
  const zem_howto_record minus32 = howto(-2, 32, OVERFLOW_NONE);
  uint8_t word[4] = {0, 0, 0, 10};
  EXPECT_EQ(_zem_relocate_contents(&minus32, f.file.get(), 3, word), RELOC_OK);
  EXPECT_EQ(word[3], 7);
}

TEST(RelocEngine, PerformRelocationComputesAbsoluteAndPcRelativeValues) {
  Fixture f(8);
  std::vector<uint8_t> data(8, 0);
  const zem_howto_record abs32 = howto(2, 32, OVERFLOW_BITFIELD);
  zem_reloc_record reloc{&f.slot, 0, 4, &abs32};
  const char *error = nullptr;
  EXPECT_EQ(zem_perform_relocation(f.file.get(), &reloc, data.data(), &f.section, nullptr, &error),
            RELOC_OK);
  // 0x10 + 0x1000 + 0x20 + 4
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0x10, 0x34}));

  const zem_howto_record rel32 = howto(2, 32, OVERFLOW_SIGNED, true);
  // This record covers bytes 4 to 7, which the first relocation left at zero, so the result is not
  // mixed with the earlier one.
  zem_reloc_record pcrel{&f.slot, 4, 0, &rel32};
  EXPECT_EQ(zem_perform_relocation(f.file.get(), &pcrel, data.data(), &f.section, nullptr, &error),
            RELOC_OK);
  // The place is not subtracted without pcrel_offset: 0x1030 - 0x1020.
  EXPECT_EQ(data[7], 0x10);
}

TEST(RelocEngine, FieldsOutsideTheSectionAreNeverWritten) {
  Fixture f(8);
  // Twice the section's size, so that a field written past byte 8 stays within the vector and can
  // be detected.
  std::vector<uint8_t> data(16, 0xaa);
  const zem_howto_record abs32 = howto(2, 32, OVERFLOW_NONE);
  const char *error = nullptr;
  const struct {
    uint32_t address;
    // At 4 the field ends exactly at the section's end, which is allowed, and at 5 it is one byte
    // over. The last two addresses wrap in 32 bits: 0xfffffffe + 4 is 2, so a check that just
    // compares address plus size with the limit would let them through.
    zem_reloc_status expected;
  } cases[] = {{4, RELOC_OK}, {5, RELOC_OUT_OF_RANGE}, {0xfffffffe, RELOC_OUT_OF_RANGE},
               {0xffffffff, RELOC_OUT_OF_RANGE}};
  for (const auto &c : cases) {
    zem_reloc_record reloc{&f.slot, c.address, 0, &abs32};
    EXPECT_EQ(zem_perform_relocation(f.file.get(), &reloc, data.data(), &f.section, nullptr, &error),
              c.expected)
        << std::hex << c.address;
    // The second entry point has its own way in, so it is held to the same limits with the same
    // addresses.
    EXPECT_EQ(_zem_apply_final_relocation(&abs32, f.file.get(), &f.section, data.data(),
                                          c.address, 0, 0),
              c.expected)
        << std::hex << c.address;
  }
  // Byte 8 is the first one outside the section, and a write at address 5 would reach it.
  EXPECT_EQ(data[8], 0xaa);
}

TEST(RelocEngine, UndefinedSymbolsAreReportedUnlessWeak) {
  Fixture f(4);
  std::vector<uint8_t> data(4, 0);
  const zem_howto_record abs32 = howto(2, 32, OVERFLOW_NONE);
  zem_symbol_record undefined{nullptr, "u", 0, ZEM_SYM_GLOBAL, &zem_und_section, nullptr};
  zem_symbol_record *slot = &undefined;
  zem_reloc_record reloc{&slot, 0, 0, &abs32};
  const char *error = nullptr;
  EXPECT_EQ(zem_perform_relocation(f.file.get(), &reloc, data.data(), &f.section, nullptr, &error),
            RELOC_UNDEFINED);
  // The flags are replaced, not added to, so the symbol is now weak and no longer global. It then
  // counts as value 0, and with an addend of 0 the field stays zero.
  undefined.flags = ZEM_SYM_WEAK;
  // Reset so that the final comparison depends on the second call alone.
  data.assign(4, 0);
  EXPECT_EQ(zem_perform_relocation(f.file.get(), &reloc, data.data(), &f.section, nullptr, &error),
            RELOC_OK);
  EXPECT_EQ(data, std::vector<uint8_t>(4, 0));
}

TEST(RelocEngine, ClearingADebugRangesFieldLeavesOne) {
  Fixture f(4);
  const zem_howto_record abs32 = howto(2, 32, OVERFLOW_NONE);
  uint8_t field[4] = {1, 2, 3, 4};
  // The section's name alone selects the filler. In .debug_ranges a pair of zeros ends a list, so
  // a cleared entry gets 1 to keep the entries after it readable.
  f.section.name = ".debug_ranges";
  _zem_clear_contents(&abs32, f.file.get(), &f.section, field);
  EXPECT_EQ(std::vector<uint8_t>(field, field + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  f.section.name = ".debug_info";
  _zem_clear_contents(&abs32, f.file.get(), &f.section, field);
  EXPECT_EQ(field[3], 0);
}

TEST(RelocEngine, InPlaceApplicationKeepsPartialAddendsInTheContents) {
  Fixture f(8);
  // With the offset at zero, the output section's address 0x1000 is the only placement that can
  // enter the sums below.
  f.section.output_offset = 0;
  std::vector<uint8_t> data = {0, 0, 0, 1, 0, 0, 0, 1};
  zem_howto_record partial = howto(2, 32, OVERFLOW_NONE);
  partial.partial_inplace = true;
  // Differs from `partial` in the one flag, so where the sum ends up, in the contents or in the
  // record, depends on partial_inplace alone.
  const zem_howto_record rela = howto(2, 32, OVERFLOW_NONE);
  zem_reloc_record in_contents{&f.slot, 0, 2, &partial};
  zem_reloc_record in_record{&f.slot, 4, 2, &rela};
  const char *error = nullptr;
  EXPECT_EQ(zem_apply_relocation_in_place(f.file.get(), &in_contents, data.data(), 0, &f.section,
                                          &error),
            RELOC_OK);
  EXPECT_EQ(zem_apply_relocation_in_place(f.file.get(), &in_record, data.data(), 0, &f.section,
                                          &error),
            RELOC_OK);
  // Partial: 1 (old) + 0x10 (symbol) + 0x1000 (its output section) + 2.
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0x10, 0x13}));
  // Not partial: only the record changes, and without the section address.
  EXPECT_EQ(data[7], 1);
  // The symbol's 0x10 plus the record's addend 2.
  EXPECT_EQ(in_record.addend, 0x12u);
}

TEST(RelocEngine, CodeNamesAndSizes) {
  // Codes given as plain numbers pin a name to its position, so an entry inserted or dropped in
  // the list would make them fail, while the symbolic ones would move along with it.
  EXPECT_STREQ(zem_reloc_code_to_name(0), "@@uninitialized@@");
  EXPECT_STREQ(zem_reloc_code_to_name(ZEM_RELOC_32), "ZEM_RELOC_32");
  EXPECT_STREQ(zem_reloc_code_to_name(72), "ZEM_RELOC_NONE");
  EXPECT_STREQ(zem_reloc_code_to_name(428), "ZEM_RELOC_PPC_B26");
  EXPECT_STREQ(zem_reloc_code_to_name(ZEM_RELOC_HI16_S), "ZEM_RELOC_HI16_S");
  EXPECT_STREQ(zem_reloc_code_to_name(ZEM_RELOC_PPC_TLS), "ZEM_RELOC_PPC_TLS");
  EXPECT_STREQ(zem_reloc_code_to_name(551), "ZEM_RELOC_CTOR");
  // The end marker itself still has a name. The code after it and negative codes give null, so
  // callers have to check before they print.
  EXPECT_STREQ(zem_reloc_code_to_name(2230), "@@overflow: ZEM_RELOC_UNUSED@@");
  EXPECT_EQ(zem_reloc_code_to_name(2231), nullptr);
  EXPECT_EQ(zem_reloc_code_to_name(-1), nullptr);

  // The size code is no byte count: 0 to 2 mean 1, 2 and 4 bytes, 3 means no field at all, 4 means
  // 8 and 8 means 16. The sign does not affect the width.
  const std::pair<int32_t, unsigned> sizes[] = {{-2, 4}, {-1, 2}, {0, 1}, {1, 2},
                                                {2, 4},  {3, 0},  {4, 8}, {8, 16}};
  for (auto [code, bytes] : sizes) {
    // The bit count stays at 8 throughout, which shows that the byte size comes from the code and
    // not from the number of bits.
    const zem_howto_record h = howto(code, 8, OVERFLOW_NONE);
    EXPECT_EQ(zem_get_reloc_size(&h), bytes) << code;
  }
}

}  // namespace
