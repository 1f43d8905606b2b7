// ELF string tables for writing: references, suffix merging, rollback and
// the image.
#include "elf_fixtures.h"
#include "zem/elf/elf-strtab.h"

namespace {

struct TableCloser {
  void operator()(zem_elf_strtab *t) const { zem_elf_strtab_destroy(t); }
};
using Table = std::unique_ptr<zem_elf_strtab, TableCloser>;

std::string image_of(const zem_elf_strtab *table) {
  zem_file *out = zemtest::memory_output(&elftest::kElfBig);
  EXPECT_TRUE(zem_elf_strtab_write(out, table));
  const auto *buffer = static_cast<const zem_memory_buffer *>(out->stream);
  std::string image(reinterpret_cast<const char *>(buffer->data), buffer->size);
  zem_close_handle_unwritten(out);
  return image;
}

TEST(ElfStrtab, SharesTailsAndGivesOffsets) {
  Table t(zem_elf_strtab_create());
  ASSERT_NE(t, nullptr);
  const uint32_t b = zem_elf_strtab_insert(t.get(), "b", false);
  const uint32_t abc = zem_elf_strtab_insert(t.get(), "abc", false);
  const uint32_t bc = zem_elf_strtab_insert(t.get(), "bc", true);
  const uint32_t dropped = zem_elf_strtab_insert(t.get(), "gone", false);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "", false), 0u);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "abc", false), abc);
  EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), abc), 2u);
  zem_elf_strtab_unref(t.get(), dropped);
  zem_elf_strtab_merge_suffixes(t.get());
  EXPECT_EQ(zem_elf_strtab_length(t.get()), 7u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), b), 1u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), abc), 3u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), abc), 3u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), bc), 4u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), 0), 0u);
  EXPECT_EQ(image_of(t.get()), std::string("\0b\0abc\0", 7));
}

TEST(ElfStrtab, SectionNamesShareSuffixesLikeRelaText) {
  Table t(zem_elf_strtab_create());
  const uint32_t text = zem_elf_strtab_insert(t.get(), ".text", false);
  const uint32_t rela = zem_elf_strtab_insert(t.get(), ".rela.text", false);
  zem_elf_strtab_merge_suffixes(t.get());
  EXPECT_EQ(zem_elf_strtab_length(t.get()), 12u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), rela), 1u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), text), 6u);
}

TEST(ElfStrtab, EmptyTableIsOneNul) {
  Table t(zem_elf_strtab_create());
  zem_elf_strtab_merge_suffixes(t.get());
  EXPECT_EQ(zem_elf_strtab_length(t.get()), 1u);
  EXPECT_EQ(image_of(t.get()), std::string(1, '\0'));
}

TEST(ElfStrtab, RollbackForgetsLaterStrings) {
  Table t(zem_elf_strtab_create());
  zem_elf_strtab_insert(t.get(), "kept", false);
  auto *saved = zem_elf_strtab_snapshot(t.get());
  ASSERT_NE(saved, nullptr);
  const uint32_t first = zem_elf_strtab_insert(t.get(), "x", false);
  zem_elf_strtab_insert(t.get(), "y", false);
  zem_elf_strtab_insert(t.get(), "kept", false);
  zem_elf_strtab_rollback(t.get(), saved);
  free(saved);
  EXPECT_EQ(zem_elf_strtab_length(t.get()), 2u);
  EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), 1), 1u);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "y", false), first);
}

TEST(ElfStrtab, ManyStringsGrowTheSlotArray) {
  Table t(zem_elf_strtab_create());
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("name" + std::to_string(i));
  std::vector<uint32_t> slots;
  for (const std::string &n : names) slots.push_back(zem_elf_strtab_insert(t.get(), n.c_str(), true));
  zem_elf_strtab_merge_suffixes(t.get());
  std::vector<uint32_t> offsets;
  for (uint32_t slot : slots) offsets.push_back(zem_elf_strtab_take_offset(t.get(), slot));
  const std::string image = image_of(t.get());
  ASSERT_EQ(image.size(), zem_elf_strtab_length(t.get()));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(image.c_str() + offsets[i], names[i].c_str());
}

TEST(ElfStrtab, IndexFindsEveryStringThroughGrowthAndRollback) {
  // A sized table and a default one that has to grow many times; names that
  // differ only in their digits, each inserted twice, the second time from
  // a different buffer.
  for (uint32_t hint : {0u, 5000u}) {
    Table t(zem_elf_strtab_create_sized(hint));
    ASSERT_NE(t, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
      names.push_back("f_" + std::to_string(i % 37) + "_" + std::to_string(i));
    std::vector<uint32_t> slots;
    for (const std::string &n : names)
      slots.push_back(zem_elf_strtab_insert(t.get(), n.c_str(), false));
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(slots[i], i + 1);
      const std::string again = names[i];
      EXPECT_EQ(zem_elf_strtab_insert(t.get(), again.c_str(), true), slots[i]) << names[i];
    }
    EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), slots.back()), 2u);

    // Strings added after a snapshot leave the index with the rollback: the
    // same string comes back in a new slot, the earlier ones keep theirs.
    auto *saved = zem_elf_strtab_snapshot(t.get());
    ASSERT_NE(saved, nullptr);
    const uint32_t late = zem_elf_strtab_insert(t.get(), "late", false);
    zem_elf_strtab_insert(t.get(), "later", false);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), names[0].c_str(), false), slots[0]);
    zem_elf_strtab_rollback(t.get(), saved);
    free(saved);
    EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), slots[0]), 2u);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), "later", false), late);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), "late", false), late + 1);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), names.back().c_str(), false), slots.back());
  }
}

}  // namespace
