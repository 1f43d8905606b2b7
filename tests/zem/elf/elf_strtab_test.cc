// ELF string tables for writing: references, suffix merging, rollback and
// the image.
#include <cstdint>
#include <set>

#include "elf_fixtures.h"
#include "support/work_pool.h"
#include "zem/elf/elf-strtab.h"

namespace {

// Checks string tables through their whole life. Inserting a string gives back a slot number, with
// slot 0 standing for the empty string, and a repeated string gets its old slot and one more
// reference. Only after the suffix merge are slots turned into byte offsets, so the tests insert
// first, merge once, and then take offsets and compare the written image. Snapshot and rollback
// are tried before any merge, and the larger tests also cover growth, hashed insertion and merging
// on worker threads.
struct TableCloser {
  void operator()(zem_elf_strtab *t) const { zem_elf_strtab_destroy(t); }
};
using Table = std::unique_ptr<zem_elf_strtab, TableCloser>;

// Writes the table to an in-memory file and copies the bytes out before that file is closed. The
// copy goes by size, as the image holds a NUL after each string and one at the start.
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
  // The image comes to 1 + 2 + 4 = 7 bytes: the leading NUL, "b" at 1 and "abc" at 3. "bc" is the
  // tail of "abc" and lies at 3 + 1 = 4, while "b" ends neither of them and needs its own bytes.
  const uint32_t b = zem_elf_strtab_insert(t.get(), "b", false);
  const uint32_t abc = zem_elf_strtab_insert(t.get(), "abc", false);
  const uint32_t bc = zem_elf_strtab_insert(t.get(), "bc", true);
  const uint32_t dropped = zem_elf_strtab_insert(t.get(), "gone", false);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "", false), 0u);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "abc", false), abc);
  EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), abc), 2u);
  // This was the only reference to "gone", so the merge leaves it out of the length and the image.
  zem_elf_strtab_unref(t.get(), dropped);
  zem_elf_strtab_merge_suffixes(t.get());
  EXPECT_EQ(zem_elf_strtab_length(t.get()), 7u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), b), 1u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), abc), 3u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), abc), 3u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), bc), 4u);
  EXPECT_EQ(zem_elf_strtab_take_offset(t.get(), 0), 0u);
  // The length is given because a plain literal would end at its first NUL.
  EXPECT_EQ(image_of(t.get()), std::string("\0b\0abc\0", 7));
}

TEST(ElfStrtab, SectionNamesShareSuffixesLikeRelaText) {
  Table t(zem_elf_strtab_create());
  const uint32_t text = zem_elf_strtab_insert(t.get(), ".text", false);
  const uint32_t rela = zem_elf_strtab_insert(t.get(), ".rela.text", false);
  zem_elf_strtab_merge_suffixes(t.get());
  // One leading NUL, the ten characters of ".rela.text" and its NUL make 12. ".text" starts five
  // characters into it, at 1 + 5 = 6.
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
  // Drops slots 2 and 3 and also takes back the second reference to "kept", which had been counted
  // on a slot older than the snapshot. The snapshot itself stays with the caller, who frees it.
  zem_elf_strtab_rollback(t.get(), saved);
  free(saved);
  // No merge has run, so the length here counts slots, the empty string and "kept", and not the 6
  // bytes their image would need.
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
  // All names begin with "name" and none ends another, so nothing is shared: 1 + 10 * 6 + 90 * 7 +
  // 200 * 8 = 2291 bytes.
  ASSERT_EQ(image.size(), zem_elf_strtab_length(t.get()));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(image.c_str() + offsets[i], names[i].c_str());
}

TEST(ElfStrtab, IndexFindsEveryStringThroughGrowthAndRollback) {
  // A sized table, a default one that has to grow many times and one made
  // room in halfway; names that differ only in their digits, each inserted
  // twice, the second time from a different buffer.
  struct Case {
    uint32_t hint;
    size_t reserve_at;  // names inserted before the room is made
  };
  // SIZE_MAX is never reached by 2000 insertions, so only the last case reserves room, once 500
  // names are in.
  for (const Case c : {Case{0, SIZE_MAX}, Case{5000, SIZE_MAX}, Case{0, 500}}) {
    Table t(zem_elf_strtab_create_sized(c.hint));
    ASSERT_NE(t, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
      names.push_back("f_" + std::to_string(i % 37) + "_" + std::to_string(i));
    std::vector<uint32_t> slots;
    for (const std::string &n : names) {
      if (slots.size() == c.reserve_at) ASSERT_TRUE(zem_elf_strtab_reserve(t.get(), 3000));
      slots.push_back(zem_elf_strtab_insert(t.get(), n.c_str(), false));
    }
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
    // Takes slot 2001, the first after the 2000 names.
    const uint32_t late = zem_elf_strtab_insert(t.get(), "late", false);
    zem_elf_strtab_insert(t.get(), "later", false);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), names[0].c_str(), false), slots[0]);
    zem_elf_strtab_rollback(t.get(), saved);
    free(saved);
    // The first name had two references at the snapshot, and the third one, added since, is gone
    // again.
    EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), slots[0]), 2u);
    // The two strings come back in the opposite order, so a stale index entry for either would
    // show up as a wrong slot.
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), "later", false), late);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), "late", false), late + 1);
    EXPECT_EQ(zem_elf_strtab_insert(t.get(), names.back().c_str(), false), slots.back());
  }
}

TEST(ElfStrtab, HashedInsertionMeetsPlainInsertion) {
  Table t(zem_elf_strtab_create());
  const uint32_t abc = zem_elf_strtab_insert(t.get(), "abc", false);
  const std::string same = "abc";
  // The caller supplies length and hash here, and they must lead to the same slot that the plain
  // insertion made.
  EXPECT_EQ(zem_elf_strtab_insert_hashed(t.get(), same.c_str(), 3, zem_elf_strtab_hash("abc", 3)), abc);
  // A string of another length is another string, even where its
  // characters begin the same.
  const std::string longer = "abcd";
  const uint32_t abcd =
      zem_elf_strtab_insert_hashed(t.get(), longer.c_str(), 4, zem_elf_strtab_hash("abcd", 4));
  EXPECT_EQ(abcd, abc + 1);
  EXPECT_EQ(zem_elf_strtab_insert(t.get(), "abcd", true), abcd);
  EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), abc), 2u);
  EXPECT_EQ(zem_elf_strtab_ref_count(t.get(), abcd), 2u);
}

// Names enough to be merged on the workers: many end others ("x_1" ends
// "ax_1" and "bax_1"), most end in digits, a few in other characters, and
// one is longer than a block of the image writer.
std::vector<std::string> merge_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    const std::string tail = "x_" + std::to_string(i);
    // For i = 5 this gives "x_5" and the next line "ax_5", which contains it as a tail. For i = 15
    // the pair is "bax_15" and "ax_15", so the longer string comes first.
    names.push_back(i % 3 == 0 ? "ba" + tail : tail);
    if (i % 5 == 0) names.push_back("a" + tail);
    if (i % 7 == 0) names.push_back("f" + std::to_string(i) + "." + static_cast<char>('a' + i % 26));
  }
  // "long" is inserted after the string that ends in it, so it should be found 40000 bytes into
  // that one.
  names.push_back(std::string(40000, 'q') + "long");
  names.push_back("long");
  return names;
}

// The offsets follow the order of the names passed in, so offsets[i] belongs to names[i].
struct MergedImage {
  std::vector<uint32_t> offsets;
  std::string image;
};

MergedImage merge_on(work_pool *pool, const std::vector<std::string> &names) {
  Table t(zem_elf_strtab_create_sized(static_cast<uint32_t>(names.size())));
  std::vector<uint32_t> slots;
  for (const std::string &n : names) slots.push_back(zem_elf_strtab_insert(t.get(), n.c_str(), false));
  // A dropped string takes no room and is no owner of the others.
  const uint32_t dropped = zem_elf_strtab_insert(t.get(), "zzx_1", false);
  zem_elf_strtab_unref(t.get(), dropped);
  zem_elf_strtab_merge_suffixes(t.get(), pool);
  MergedImage merged;
  for (uint32_t slot : slots) merged.offsets.push_back(zem_elf_strtab_take_offset(t.get(), slot));
  merged.image = image_of(t.get());
  EXPECT_EQ(merged.image.size(), zem_elf_strtab_length(t.get()));
  return merged;
}

TEST(ElfStrtab, MergingIsTheSameForAnyNumberOfWorkersAndSharesEveryTail) {
  const std::vector<std::string> names = merge_names();
  work_pool none(0), three(3);
  const MergedImage inline_merge = merge_on(&none, names);
  // The null pool must give the same result too. The cast is needed because a braced list of a
  // pointer and a bare nullptr has no common type to deduce.
  for (work_pool *pool : {&three, static_cast<work_pool *>(nullptr)}) {
    const MergedImage merged = merge_on(pool, names);
    EXPECT_EQ(merged.offsets, inline_merge.offsets);
    EXPECT_EQ(merged.image, inline_merge.image);
  }
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_STREQ(inline_merge.image.c_str() + inline_merge.offsets[i], names[i].c_str());
  // The image holds exactly the strings that end no other one, in their
  // order of insertion.
  const std::set<std::string_view> all(names.begin(), names.end());
  // Suffixes start at character 1, so a string is never counted as its own tail.
  std::set<std::string_view> tails;
  for (std::string_view n : all)
    for (size_t from = 1; from < n.size(); ++from)
      if (all.count(n.substr(from)) != 0) tails.insert(n.substr(from));
  std::string expected(1, '\0');
  for (const std::string &n : names)
    if (tails.count(n) == 0) expected += n + '\0';
  EXPECT_EQ(inline_merge.image, expected);
}

}  // namespace
