// The `.eh_frame_hdr` header and search table, and the decision whether the
// section stays.
#include <gtest/gtest.h>

#include <vector>

#include "elflink_fixtures.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"

namespace {

// Checks the `.eh_frame_hdr` builder on plain entry lists, then the link steps that drop, order
// and lay out the section. The builder tests pass rows of start, range and FDE address and read
// the result back through be32(). The compact tests record entry sections in reverse text order
// with make(); ending the parsing sorts them and adds room for terminators, and place() then
// chains them behind the header for the fixup step. The fixup depends on the sizes and order from
// that earlier step, so the two must run in this sequence.
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(EhFrameHdr, TableIsSortedAndRelativeToTheSection) {
  std::vector<elf_eh_frame_hdr_entry> entries = {
      {0x10300, 0x10, 0x20040}, {0x10100, 0x80, 0x20010}, {0x10100, 0x40, 0x20020}};
  std::vector<uint8_t> bytes;
  bool overlap = true;
  // Two entries start at 0x10100: the shorter range comes first; they
  // overlap, which is reported while the table is still written.
  EXPECT_FALSE(elf_build_dwarf_eh_frame_hdr(&entries, true, 0x1b, 0x1234, 0x10000, true, 12 + 8 * 3,
                                            &bytes, &overlap));
  EXPECT_TRUE(overlap);
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0x1b);
  EXPECT_EQ(bytes[2], 0x03);
  EXPECT_EQ(bytes[3], 0x3b);
  EXPECT_EQ(be32(bytes, 4), 0x1234u);
  EXPECT_EQ(be32(bytes, 8), 3u);
  const uint32_t expected[][2] = {{0x100, 0x10020}, {0x100, 0x10010}, {0x300, 0x10040}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(be32(bytes, 12 + 8 * i), expected[i][0]) << i;
    EXPECT_EQ(be32(bytes, 16 + 8 * i), expected[i][1]) << i;
  }
}

TEST(EhFrameHdr, OverlapIsFoundBetweenNeighbours) {
  struct Case {
    uint32_t second_start;
    bool overlaps;
  };
  // The first FDE covers [0x100, 0x180).
  for (const Case c : {Case{0x170, true}, Case{0x180, false}, Case{0x17f, true}}) {
    std::vector<elf_eh_frame_hdr_entry> entries = {{0x100, 0x80, 0}, {c.second_start, 0x90, 0}};
    std::vector<uint8_t> bytes;
    bool overlap = false;
    EXPECT_EQ(elf_build_dwarf_eh_frame_hdr(&entries, true, 0x1b, 0, 0, true, 28, &bytes, &overlap),
              !c.overlaps);
    EXPECT_EQ(overlap, c.overlaps) << std::hex << c.second_start;
  }
}

TEST(EhFrameHdr, WithoutTableOnlyTheHeader) {
  std::vector<elf_eh_frame_hdr_entry> entries = {{0x100, 0x80, 0}};
  std::vector<uint8_t> bytes;
  bool overlap = false;
  EXPECT_TRUE(
      elf_build_dwarf_eh_frame_hdr(&entries, false, 0x1b, 0x40, 0, false, 8, &bytes, &overlap));
  ASSERT_EQ(bytes.size(), 8u);
  // 0xff is the "omitted" encoding, used here for both the count and the table.
  EXPECT_EQ(bytes[2], 0xff);
  EXPECT_EQ(bytes[3], 0xff);
  EXPECT_EQ(bytes[4], 0x40);  // little-endian pointer
  // A section sized for a table that the recorded entries do not fill
  // keeps the header without a table and zeros after it.
  EXPECT_TRUE(
      elf_build_dwarf_eh_frame_hdr(&entries, true, 0x1b, 0x40, 0, true, 28, &bytes, &overlap));
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes[2], 0x03);
  // 28 bytes have room for two rows, but the count gives the one entry that was recorded.
  EXPECT_EQ(be32(bytes, 8), 1u);
  bytes.clear();
  EXPECT_TRUE(
      elf_build_dwarf_eh_frame_hdr(&entries, true, 0x1b, 0x40, 0, true, 12, &bytes, &overlap));
  // One row needs 12 + 8 = 20 bytes. With only 12 the count is marked as omitted.
  EXPECT_EQ(bytes[2], 0xff);
}

TEST(EhFramePointerEncodings, WidthsAndRelativeForms) {
  struct Case {
    uint8_t encoding;
    unsigned width;
    uint8_t relative;
  };
  // The low four bits give the format and 0x10 makes it PC-relative, so 0x02 becomes 0x12. A plain
  // pointer also gets an explicit signed four-byte format, 0x00 to 0x1b, and the indirect bit
  // survives, 0x80 to 0x9b. Width 0 means that there is no fixed size; 0xff stays as it is.
  for (const Case c :
       {Case{0x00, 4, 0x1b}, Case{0x1b, 4, 0x1b}, Case{0x02, 2, 0x12}, Case{0x04, 8, 0x14},
        Case{0x80, 4, 0x9b}, Case{0x01, 0, 0x11}, Case{0xff, 0, 0xff}, Case{0x60, 0, 0x70}}) {
    EXPECT_EQ(elf_eh_encoding_width(c.encoding, 4), c.width) << int(c.encoding);
    EXPECT_EQ(elf_make_pc_relative(c.encoding, 4), c.relative) << int(c.encoding);
  }
}

class EhFrameHdrLinkTest : public elflinktest::ElfLinkTest {};

TEST_F(EhFrameHdrLinkTest, RemovedWithoutFrameData) {
  zem_file *in = object("main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(add(in));
  params.input_files = in;
  // Ends the list of inputs after this one file.
  in->link_next_or_table = nullptr;
  params.eh_frame_hdr_kind = 1;
  zem_section_record *hdr = zem_add_section_with_flags(in, ".eh_frame_hdr", ZEM_SEC_LINKER_CREATED);
  ASSERT_NE(hdr, nullptr);
  table()->eh_frame_info.hdr_section = hdr;
  EXPECT_TRUE(_zem_elf_maybe_strip_eh_frame_hdr(&params));
  EXPECT_EQ(table()->eh_frame_info.hdr_section, nullptr);
  EXPECT_NE(hdr->flags & ZEM_SEC_EXCLUDE, 0u);
  EXPECT_EQ(find("__VOK_EH_FRAME_HDR"), nullptr);
  // With the header gone, sizing reports that there is no section, while writing succeeds because
  // nothing is left to write.
  EXPECT_FALSE(_zem_elf_size_eh_frame_hdr(params.output, &params));
  EXPECT_TRUE(_zem_elf_write_eh_frame_hdr(params.output, &params));
}

}  // namespace

namespace {

// Entry sections over text sections at the given addresses and sizes.
class CompactEntries : public elflinktest::ElfLinkTest {
 protected:
  void make(const std::vector<std::pair<uint32_t, uint32_t>> &texts) {
    params.eh_frame_hdr_kind = 2;
    out_text_.address = 0;
    // The vectors get their final size before any address is taken: the link state and the extras
    // keep pointers to these elements, and a later resize could leave them dangling.
    texts_.resize(texts.size());
    entries_.resize(texts.size());
    extras_.resize(texts.size());
    elf_eh_frame_hdr_state *state = elf_eh_state(&params);
    // Recorded in reverse order; the ordering puts them by text address.
    for (size_t i = texts.size(); i-- > 0;) {
      texts_[i].output_section = &out_text_;
      texts_[i].output_offset = texts[i].first;
      texts_[i].size = texts[i].second;
      entries_[i].name = ".eh_frame_entry";
      entries_[i].size = 16;
      entries_[i].info_type = 6;
      entries_[i].format_section_data = &extras_[i];
      // Ties the entry section to the text section it describes; the text address used for
      // ordering comes from there.
      extras_[i].edit_info = &texts_[i];
      state->entry_sections.push_back(&entries_[i]);
    }
  }
  zem_section_record out_text_{};
  std::vector<zem_section_record> texts_, entries_;
  std::vector<zem_elf_section_extra> extras_;
};

TEST_F(CompactEntries, TerminatorsFollowGapsAndTheLastSection) {
  // The texts adjoin, 0x100 + 0x40 = 0x140 and 0x140 + 0x20 = 0x160, so only the last entry grows,
  // by 8 bytes. Its earlier size is kept in `size_before_relax`.
  make({{0x100, 0x40}, {0x140, 0x20}, {0x160, 0x10}});
  ASSERT_TRUE(_zem_elf_end_eh_frame_entry_parsing(&params));
  EXPECT_EQ(entries_[0].size, 16u);
  EXPECT_EQ(entries_[1].size, 16u);
  EXPECT_EQ(entries_[2].size, 24u);
  EXPECT_EQ(entries_[2].size_before_relax, 16u);
  const auto &order = elf_eh_state(&params)->entry_sections;
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], &entries_[0]);
}

TEST_F(CompactEntries, GapAfterTheFirstAddsATerminatorThere) {
  // The first text ends at 0x140 but the next starts at 0x180, so the first entry gets a
  // terminator too. The second ends at 0x1a0, exactly where the third begins.
  make({{0x100, 0x40}, {0x180, 0x20}, {0x1a0, 0x10}});
  ASSERT_TRUE(_zem_elf_end_eh_frame_entry_parsing(&params));
  EXPECT_EQ(entries_[0].size, 24u);
  EXPECT_EQ(entries_[1].size, 16u);
  EXPECT_EQ(entries_[2].size, 24u);
}

// The header and the entry sections in one output section, each piece an
// input-section link order, the entries in the order they were recorded.
class CompactHeader : public CompactEntries {
 protected:
  void place(const std::vector<std::pair<uint32_t, uint32_t>> &texts) {
    // Clearing first makes the later resize create fresh elements, so no sizes or links from an
    // earlier layout remain.
    texts_.clear();
    entries_.clear();
    extras_.clear();
    orders_.clear();
    make(texts);
    ASSERT_TRUE(_zem_elf_end_eh_frame_entry_parsing(&params));
    out_hdr_.name = ".eh_frame_hdr";
    hdr_.size = 8;
    hdr_.output_section = &out_hdr_;
    table()->eh_frame_info.hdr_section = &hdr_;
    orders_.resize(texts.size() + 1);
    orders_[0].input_section = &hdr_;
    for (size_t i = 0; i < texts.size(); ++i) {
      entries_[i].output_section = &out_hdr_;
      // Chains the entries in reverse behind the header: with three texts, entry 2 is in order 1
      // and entry 0 in order 3. The fixup therefore has to reorder them.
      orders_[texts.size() - i].input_section = &entries_[i];
    }
    for (size_t i = 0; i < orders_.size(); ++i) {
      orders_[i].type = LINK_ORDER_INDIRECT;
      orders_[i].next = i + 1 < orders_.size() ? &orders_[i + 1] : nullptr;
    }
    out_hdr_.map_head = orders_.data();
  }
  zem_section_record out_hdr_{}, hdr_{}, elsewhere_{};
  std::vector<zem_link_order> orders_;
  zem_link_order extra_{};
};

TEST_F(CompactHeader, EntriesFollowTheHeaderInTextOrder) {
  place({{0x100, 0x40}, {0x180, 0x20}, {0x1a0, 0x10}});
  ASSERT_TRUE(_zem_elf_fixup_eh_frame_hdr(&params));
  // 8-byte header; then 24 (gap after), 16, 24 (the last) bytes.
  EXPECT_EQ(entries_[0].output_offset, 8u);
  EXPECT_EQ(entries_[1].output_offset, 32u);
  EXPECT_EQ(entries_[2].output_offset, 48u);
  // The fixup has to update two places together, the section's own offset and that of the link
  // order which carries it.
  for (const zem_link_order &o : orders_)
    EXPECT_EQ(o.offset, o.input_section->output_offset) << o.input_section->name;
}

TEST_F(CompactHeader, MisplacedPiecesFailTheLink) {
  enum Spoil { other_section, data_piece, piece_too_many, piece_too_few };
  const struct {
    Spoil spoil;
    const char *message;
  } cases[] = {
      {other_section, "Invalid output section for .eh_frame_entry: %s"},
      {data_piece, "Invalid contents in %s section"},
      {piece_too_many, "Invalid contents in %s section"},
      {piece_too_few, "Invalid contents in %s section"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spoil);
    // make() only appends to the recorded entry sections, so each case starts from a newly set up
    // link instead of adding to the list of the case before.
    TearDown();
    SetUp();
    place({{0x100, 0x40}, {0x140, 0x20}});
    switch (c.spoil) {
      case other_section:
        elsewhere_.name = ".other";
        entries_[1].output_section = &elsewhere_;
        break;
      case data_piece: orders_[1].type = LINK_ORDER_DATA; break;
      case piece_too_many:
        extra_ = {nullptr, LINK_ORDER_INDIRECT, 0, 4, {&elsewhere_}};
        orders_.back().next = &extra_;
        break;
      // Cuts the chain after the first entry, so the second recorded entry section has no link
      // order.
      case piece_too_few: orders_[1].next = nullptr; break;
    }
    // Drops earlier messages so that the check below can only match one from this case.
    elflinktest::messages().clear();
    EXPECT_FALSE(_zem_elf_fixup_eh_frame_hdr(&params));
    EXPECT_TRUE(elflinktest::has_message(c.message));
  }
}

TEST_F(CompactHeader, NothingToDoWithoutTheCompactHeader) {
  place({{0x100, 0x40}});
  entries_[0].output_section = &elsewhere_;  // would fail if looked at
  elflinktest::messages().clear();
  // Two separate reasons to do nothing are tried: another header kind with the header section
  // present, then the compact kind without a header section.
  params.eh_frame_hdr_kind = 1;
  EXPECT_TRUE(_zem_elf_fixup_eh_frame_hdr(&params));
  params.eh_frame_hdr_kind = 2;
  table()->eh_frame_info.hdr_section = nullptr;
  EXPECT_TRUE(_zem_elf_fixup_eh_frame_hdr(&params));
  EXPECT_TRUE(elflinktest::messages().empty());
}

TEST_F(CompactEntries, ExcludedSectionsLeaveTheList) {
  make({{0x100, 0x40}, {0x140, 0x20}});
  entries_[1].flags |= ZEM_SEC_EXCLUDE;
  ASSERT_TRUE(_zem_elf_end_eh_frame_entry_parsing(&params));
  EXPECT_EQ(elf_eh_state(&params)->entry_sections.size(), 1u);
  // With the second entry gone the first is the last one, so it gets the terminator although its
  // text is followed directly by another.
  EXPECT_EQ(entries_[0].size, 24u);
  // Only the compact kind orders entries.
  params.eh_frame_hdr_kind = 1;
  EXPECT_FALSE(_zem_elf_end_eh_frame_entry_parsing(&params));
}

}  // namespace
