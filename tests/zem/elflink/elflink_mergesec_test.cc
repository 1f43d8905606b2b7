// Mergeable sections handed to the merge machinery, the predicate that
// tells which edited entries refer to removed code, and appending single
// relocations to a relocation section.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "elflink_fixtures.h"
#include "support/work_pool.h"
#include "zem/core/merge.h"
#include "zem/elflink/elflink-merge-ahead.h"
#include "zem/elflink/elflink-sections.h"

namespace elflinktest {
namespace {

class ElfMergeSectionsTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    tail_ = &params.input_files;
  }
  void TearDown() override {
    params.input_files = nullptr;
    ElfLinkTest::TearDown();
  }
  zem_file *input(const std::string &source) {
    zem_file *f = object("in" + std::to_string(count_++) + ".s", source);
    EXPECT_TRUE(add(f));
    *tail_ = f;
    tail_ = reinterpret_cast<zem_file **>(&f->link_next_or_table);
    return f;
  }
  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  int count_ = 0;
  zem_file **tail_ = nullptr;
};

TEST_F(ElfMergeSectionsTest, SharesStringsAndTailsButLeavesDiscardedCopies) {
  const char *strings = "  .section .rodata.str1.1,\"aMS\",@progbits,1\n";
  zem_file *a = input(std::string(strings) + "  .asciz \"hello\"\n  .asciz \"lo\"\n");
  zem_file *b = input(std::string(strings) + "  .asciz \"hello\"\n  .asciz \"world\"\n");
  zem_file *dropped = input(std::string(strings) + "  .asciz \"unique\"\n");
  zem_section_record *sa = section(a, ".rodata.str1.1");
  zem_section_record *sb = section(b, ".rodata.str1.1");
  zem_section_record *sd = section(dropped, ".rodata.str1.1");
  sd->output_section = &zem_abs_section;  // a discarded link-once copy

  ASSERT_TRUE(zem_elf_collect_merge_sections(params.output, &params));
  EXPECT_EQ(sa->info_type, 2u);
  EXPECT_EQ(sb->info_type, 2u);
  EXPECT_NE(zem_elf_section_data(sa)->edit_info, nullptr);
  // "hello", "world" once each; "lo" is the tail of "hello".
  EXPECT_EQ(sa->size + sb->size, 12u);
  EXPECT_EQ(sd->info_type, 0u);
  EXPECT_EQ(sd->size, 7u);
  EXPECT_EQ(zem_elf_section_data(sd)->edit_info, nullptr);
}

// Groups large enough for the workers merge while the sections are mapped;
// collection takes what they made when its group has the same sections,
// and merges a group itself when mapping has split it.
TEST_F(ElfMergeSectionsTest, GroupsMergedAheadGiveWhatCollectionAloneGives) {
  if (work_pool::shared().workers() < 2) GTEST_SKIP() << "too few workers to merge ahead";
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split by mapping" : "mapped as grouped");
    std::vector<zem_section_record *> sections;
    for (int i = 0; i < 4; ++i) {
      // A long string of its own (the group passes the workers' share) and
      // one that every input has.
      zem_file *f = input("  .section .debug_str,\"MS\",@progbits,1\n  .fill 70000, 1, " +
                          std::to_string(0x41 + i) + "\n  .byte 0\n  .asciz \"shared\"\n");
      sections.push_back(section(f, ".debug_str"));
    }
    zem_elf_start_merge_sections(params.output, &params);
    elf_merge_ahead *ahead = zem_elf_table(&params)->merge_ahead;
    ASSERT_NE(ahead, nullptr);
    // The record, not the read: the read goes with the merge ahead that
    // collection takes.
    const elf_merge_read *made = ahead->made_for(sections[1]);
    ASSERT_NE(made, nullptr);
    const zem_merge_section *made_record = made->record;
    if (split) sections[2]->output_section = zem_add_section(params.output, ".debug_str.two");

    ASSERT_TRUE(zem_elf_collect_merge_sections(params.output, &params));
    EXPECT_EQ(zem_elf_table(&params)->merge_ahead, nullptr);
    EXPECT_EQ(zem_elf_section_data(sections[1])->edit_info, made_record);
    const std::vector<uint32_t> sizes = {70008, 70001, split ? 70008u : 70001u, 70001};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(sections[i]->info_type, 2u) << i;
      EXPECT_EQ(sections[i]->size, sizes[i]) << i;
    }
    _zem_release_merge_groups(zem_elf_table(&params)->merge_info);
    zem_elf_table(&params)->merge_info = nullptr;
    params.input_files = nullptr;
    tail_ = &params.input_files;
  }
}

TEST_F(ElfMergeSectionsTest, UnmergedSectionsAreCopiedAsTheyAre) {
  zem_file *a = input("  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"x\"\n");
  zem_section_record *s = section(a, ".rodata.str1.1");
  s->info_type = 2;
  elf_unmerge_section(params.output, s);
  EXPECT_EQ(s->info_type, 0u);
}

TEST_F(ElfMergeSectionsTest, NotATableOfTheElfLinkerFails) {
  zem_link_hash_table *saved = params.hash;
  zem_link_hash_table other{};
  params.hash = &other;
  EXPECT_FALSE(zem_elf_collect_merge_sections(params.output, &params));
  params.hash = saved;
}

TEST_F(ElfMergeSectionsTest, RelocationsIntoRemovedCodeMarkEntriesGone) {
  input("  .text\n  .globl other\nother:\n  blr\n");
  zem_file *f = input(R"(
  .section .text.dup,"ax",@progbits
dup_local:
  blr
  .text
  .globl mine
mine:
  blr
  .section .edited,"a",@progbits
  .reloc ., R_PPC_NONE
  .long 0
  .long dup_local
  .long other
  .long mine
  .long 0
)");
  zem_section_record *dup = section(f, ".text.dup");
  zem_section_record *edited = section(f, ".edited");
  struct Case {
    uint32_t offset;
    bool gone;
  };
  // Symbol index 0; a local in a replaced copy; a global of another input;
  // a global of this input in a kept section; no relocation.
  const Case replaced[] = {{0, true}, {4, true}, {8, true}, {12, false}, {16, false}};
  const Case kept[] = {{4, false}, {12, false}};
  for (bool with_kept_copy : {true, false}) {
    dup->kept_section = with_kept_copy ? section(f, ".text") : nullptr;
    zem_elf_reloc_walk walk{};
    ASSERT_TRUE(elf_open_reloc_walk_for_section(&walk, &params, edited));
    for (const Case &c : with_kept_copy ? std::span<const Case>(replaced) : std::span<const Case>(kept))
      EXPECT_EQ(elf_reloc_symbol_gone(c.offset, &walk), c.gone)
          << "offset " << c.offset << (with_kept_copy ? " replaced" : " kept");
    elf_close_reloc_walk_for_section(&walk, edited);
  }
  dup->kept_section = nullptr;
}

// Unwind entries of a replaced link-once copy go after layout, unless the
// traditional format keeps every input as it is.
TEST_F(ElfMergeSectionsTest, FramesOfReplacedCodeAreDropped) {
  zem_file *f = input(R"(
  .section .text.kept,"ax",@progbits
kept:
  .cfi_startproc
  blr
  .cfi_endproc
  .section .text.replaced,"ax",@progbits
replaced:
  .cfi_startproc
  blr
  .cfi_endproc
)");
  zem_section_record *frames = section(f, ".eh_frame");
  ASSERT_NE(frames, nullptr);
  zem_section_record *out = zem_add_section(params.output, ".eh_frame");
  ASSERT_NE(out, nullptr);
  frames->output_section = out;
  section(f, ".text.replaced")->output_section = &zem_abs_section;
  section(f, ".text.replaced")->kept_section = section(f, ".text.kept");
  const uint32_t before = frames->size;

  params.traditional_format = 1;
  EXPECT_EQ(zem_elf_drop_discarded_info(params.output, &params), 0);
  EXPECT_EQ(frames->size, before);

  params.traditional_format = 0;
  EXPECT_EQ(zem_elf_drop_discarded_info(params.output, &params), 1);
  EXPECT_LT(frames->size, before);
  section(f, ".text.replaced")->kept_section = nullptr;
}

TEST_F(ElfMergeSectionsTest, AppendedEntriesFillTheSectionAndNoMore) {
  zem_file *f = input("  .data\n  .long 0\n");
  zem_section_record *s = section(f, ".data");
  uint8_t bytes[8 + 12 * 2 + 8] = {};
  s->contents = bytes + 8;
  s->size = 24;
  s->reloc_count = 0;
  const zem_elf_reloc_record first{0x10, 0x101, -4};
  const zem_elf_reloc_record second{0x20, 0x201, 8};
  zem_elf_append_rela_entry(f, s, &first);
  zem_elf_append_rela_entry(f, s, &second);
  zem_elf_append_rela_entry(f, s, &second);  // does not fit
  EXPECT_EQ(s->reloc_count, 2u);
  const uint8_t want[12] = {0, 0, 0, 0x20, 0, 0, 2, 1, 0, 0, 0, 8};
  EXPECT_EQ(memcmp(bytes + 8 + 12, want, 12), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[8 + 24 + i], 0) << "written past the end";

  s->reloc_count = 0;
  s->size = 8;
  zem_elf_append_rel_entry(f, s, &first);
  zem_elf_append_rel_entry(f, s, &first);
  EXPECT_EQ(s->reloc_count, 1u);
  const uint8_t rel[8] = {0, 0, 0, 0x10, 0, 0, 1, 1};
  EXPECT_EQ(memcmp(bytes + 8, rel, 8), 0);
  s->contents = nullptr;
  s->reloc_count = 0;
}

}  // namespace
}  // namespace elflinktest
