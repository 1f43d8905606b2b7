// Applying XCOFF relocations: field widths and signs from the size byte,
// branch fix-ups after calls through global-linkage code, absolute
// branches, TOC relocations, unsupported types and the description lookups.
#include <gtest/gtest.h>

#include <vector>

#include "xcoff_fixtures.h"
#include "zem/core/endian.h"

using namespace xcoff_test;

namespace {

struct Fixture {
  zem_file input{};
  zem_section_record section{};
  xcoff_reloc_place place{};
  std::vector<uint8_t> contents = std::vector<uint8_t>(16, 0);

  Fixture() {
    static char name[] = "in.o";
    input.file_name = name;
    input.machine = zem_find_arch_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON);
    section.name = ".text";
    section.address = 0x100;
    section.size = 16;
    place = {&input, &section, 0x1000, 0x2000, 0x3000};
  }
  xcoff_reloc_result apply(uint8_t type, uint8_t rsize, uint32_t at, uint32_t value,
                           const xcoff_reloc_symbol &facts, int32_t index = 1,
                           uint32_t n_value = 0) {
    xcoff_reloc_entry entry{0x100 + at, index, type, rsize};
    xcoff_symbol_entry symbol{};
    symbol.n_value = n_value;
    return xcoff_ppc_relocate_entry(place, entry, index < 0 ? nullptr : &symbol, facts, value,
                                    contents.data());
  }
  uint32_t word(uint32_t at) const { return zem_get_be32(contents.data() + at); }
  uint16_t half(uint32_t at) const { return zem_get_be16(contents.data() + at); }
};

}  // namespace

TEST(XcoffRelocate, FieldWidthAndSignComeFromTheSizeByte) {
  xcoff_reloc_symbol local;
  {
    Fixture f;
    zem_put_be16(0x10, f.contents.data() + 2);
    EXPECT_EQ(f.apply(R_POS, 0x0f, 2, 0x20, local), xcoff_reloc_result::ok);
    EXPECT_EQ(f.half(2), 0x30);
    EXPECT_EQ(f.word(4), 0u);  // the 2-byte field only
  }
  {
    Fixture f;
    zem_put_be32(0x10, f.contents.data() + 4);
    EXPECT_EQ(f.apply(R_POS, 0x1f, 4, 0x12345678, local), xcoff_reloc_result::ok);
    EXPECT_EQ(f.word(4), 0x12345688u);
  }
  {
    Fixture f;  // a signed 16-bit field overflows where a bitfield one would not
    EXPECT_EQ(f.apply(R_POS, 0x8f, 0, 0x9000, local), xcoff_reloc_result::overflow);
    EXPECT_EQ(f.half(0), 0x9000);  // patched all the same
    Fixture g;
    EXPECT_EQ(g.apply(R_POS, 0x0f, 0, 0x9000, local), xcoff_reloc_result::ok);
  }
  {
    Fixture f;  // a field past the contents is refused untouched
    EXPECT_EQ(f.apply(R_POS, 0x1f, 14, 1, local), xcoff_reloc_result::failed);
  }
}

TEST(XcoffRelocate, BranchesAndTheInstructionAfterACall) {
  xcoff_reloc_symbol glue;
  glue.linked = glue.defined = glue.global_linkage = true;
  xcoff_reloc_symbol plain;
  plain.linked = plain.defined = true;
  struct Case {
    const xcoff_reloc_symbol *facts;
    uint32_t after, expected_after;
  };
  for (const Case &c : {Case{&glue, 0x60000000, 0x80410014}, Case{&glue, 0x4def7b82, 0x80410014},
                        Case{&plain, 0x80410014, 0x60000000}, Case{&plain, 0x7c0802a6, 0x7c0802a6}}) {
    Fixture f;
    zem_put_be32(0x48000001, f.contents.data());  // bl
    zem_put_be32(c.after, f.contents.data() + 4);
    EXPECT_EQ(f.apply(R_BR, 0x99, 0, 0x1400, *c.facts), xcoff_reloc_result::ok);
    EXPECT_EQ(f.word(4), c.expected_after);
    // Relative to the field's output address 0x1000: 0x1400 - 0x1000 + 0x100.
    EXPECT_EQ(f.word(0), 0x48000001u | 0x500u);
  }
  {
    Fixture f;  // an absolute target makes an absolute branch
    xcoff_reloc_symbol absolute = plain;
    absolute.absolute = true;
    zem_put_be32(0x48000001, f.contents.data());
    EXPECT_EQ(f.apply(R_BR, 0x99, 0, 0x200, absolute), xcoff_reloc_result::ok);
    EXPECT_EQ(f.word(0), 0x48000003u | 0x300u);
  }
  {
    Fixture f;  // an undefined target never overflows
    xcoff_reloc_symbol undefined;
    undefined.linked = undefined.undefined = true;
    zem_put_be32(0x48000001, f.contents.data());
    EXPECT_EQ(f.apply(R_BR, 0x99, 0, 0x7fff0000, undefined), xcoff_reloc_result::ok);
    Fixture g;  // while a defined one that far does
    zem_put_be32(0x48000001, g.contents.data());
    EXPECT_EQ(g.apply(R_BR, 0x99, 0, 0x7fff0000, plain), xcoff_reloc_result::overflow);
  }
}

TEST(XcoffRelocate, TocRelocationsAndUnsupportedTypes) {
  static std::string formats;
  formats.clear();
  zem_error_handler saved =
      zem_install_error_handler([](const char *format, va_list) { formats += format; });
  {
    Fixture f;  // a local symbol: its value against the two TOC anchors
    xcoff_reloc_symbol local;
    EXPECT_EQ(f.apply(R_TOC, 0x0f, 0, 0x2010, local, 1, 0x3008), xcoff_reloc_result::ok);
    EXPECT_EQ(f.half(0), (0x2010 - 0x3008 - 0x3000 + 0x2000) & 0xffff);
  }
  {
    Fixture f;  // a link symbol takes its TOC entry's address
    xcoff_reloc_symbol linked;
    linked.linked = linked.has_toc_entry = true;
    linked.toc_entry_address = 0x2040;
    EXPECT_EQ(f.apply(R_TOC, 0x0f, 0, 0x9999, linked, 1, 0x3008), xcoff_reloc_result::ok);
    EXPECT_EQ(f.half(0), (0x2040 - 0x3008 - 0x3000 + 0x2000) & 0xffff);
    linked.has_toc_entry = false;
    linked.name = "f";
    EXPECT_EQ(f.apply(R_TOC, 0x0f, 0, 0, linked), xcoff_reloc_result::failed);
    EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  }
  for (uint8_t type : {4, 7, 20, 21, 28}) {
    Fixture f;
    EXPECT_EQ(f.apply(type, 0x1f, 0, 0, xcoff_reloc_symbol{}), xcoff_reloc_result::failed);
  }
  zem_install_error_handler(saved);
  EXPECT_TRUE(testkit::contains(formats, "%s: TOC reloc at 0x%x to symbol `%s' with no TOC entry"));
  EXPECT_TRUE(testkit::contains(formats, "%s: unsupported relocation type 0x%02x"));
}

TEST(XcoffRelocate, DescriptionLookups) {
  zem_file *h = nullptr;
  EXPECT_EQ(xcoff_howto_for_code(h, ZEM_RELOC_PPC_B16), &xcoff_howto_table[29]);
  EXPECT_STREQ(xcoff_howto_for_code(h, ZEM_RELOC_PPC_B26)->name, "R_BR");
  EXPECT_EQ(xcoff_howto_for_code(h, ZEM_RELOC_PPC_VLE_REL8), nullptr);
  EXPECT_EQ(xcoff_howto_for_name(h, "r_pos"), &xcoff_howto_table[0]);
  EXPECT_EQ(xcoff_howto_for_name(h, "R_RBR_16"), &xcoff_howto_table[29]);
  // 16-bit fields of the three branch types take their own rows.
  xcoff_reloc_entry entry{0, 0, R_BA, 0x0f};
  EXPECT_EQ(xcoff_howto_of_entry(&entry), &xcoff_howto_table[28]);
  entry.r_rsize = 0x19;
  EXPECT_EQ(xcoff_howto_of_entry(&entry), &xcoff_howto_table[R_BA]);
  // Every named row's width agrees with its size code.
  for (const zem_howto_record &row : xcoff_howto_table) {
    if (row.dst_mask != 0) {
      EXPECT_EQ(row.size == 1, row.bitsize <= 16) << row.name;
    }
  }
}
