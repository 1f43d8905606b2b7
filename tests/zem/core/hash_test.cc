/*
 * Checks the string hash table and the string table through their visible results: hash values,
 * bucket counts, entry addresses, offsets and written bytes. The hash tests fill a small table,
 * push it over its load limit by adding, or ahead of time by reserving, and then look every key up
 * again, since growth must not lose or move an entry. Errors, the freezing flag and the default
 * capacity shared by the process are covered too. The string table tests add strings first and
 * then write the table to a memory output, whose buffer is compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

struct Table {
  zem_hash_table table{};
  explicit Table(uint32_t buckets) {
    // A fatal assertion cannot be used in a constructor, so a failed setup is recorded and the
    // test runs on.
    EXPECT_TRUE(zem_hash_table_init_sized(&table, zem_hash_base_new_entry, sizeof(zem_hash_entry),
                                          buckets));
  }
  ~Table() { zem_hash_table_release(&table); }
};

TEST(ZemHash, KeyHash) {
  EXPECT_EQ(zem_hash_string(""), 0u);
  // One byte 'a' (97): sum 97 + (97 << 17), folded, then the length folded in.
  uint32_t h = 97 + (97u << 17);
  // In numbers: the sum is 0xC20061, folding gives 0xF28079, adding the length gives 0xF4807A, and
  // the last fold gives 0xC9A064.
  h ^= h >> 2;
  h += 1 + (1u << 17);
  h ^= h >> 2;
  EXPECT_EQ(zem_hash_string("a"), h);
}

TEST(ZemHash, LookupCreatesCopiesAndFinds) {
  Table t(13);
  char key[] = "alpha";
  zem_hash_entry *created = zem_hash_lookup(&t.table, key, true, true);
  ASSERT_NE(created, nullptr);
  EXPECT_NE(created->string, key);  // copied into the pool
  // Changing the caller's buffer proves the copy: had the table kept the pointer, its key would
  // now read "Alpha" and both lookups below would turn out the other way.
  key[0] = 'A';
  EXPECT_EQ(zem_hash_lookup(&t.table, "alpha", false, false), created);
  EXPECT_EQ(zem_hash_lookup(&t.table, "Alpha", false, false), nullptr);
  EXPECT_EQ(t.table.count, 1u);
}

TEST(ZemHash, GrowsPastThreeQuartersAndKeepsEveryEntry) {
  Table t(13);
  std::vector<std::string> keys;
  // The keys are added below without copying, so the table points into these strings. All of them
  // are pushed first, because a growing vector could move short strings and leave those pointers
  // dangling.
  for (int i = 0; i < 10; ++i) keys.push_back("key" + std::to_string(i));
  // Three quarters of 13 is 9.75, so nine entries still fit and the tenth makes the table grow to
  // 31.
  for (int i = 0; i < 9; ++i) ASSERT_NE(zem_hash_lookup(&t.table, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(t.table.size, 13u);
  ASSERT_NE(zem_hash_lookup(&t.table, keys[9].c_str(), true, false), nullptr);
  EXPECT_EQ(t.table.size, 31u);
  for (const std::string &k : keys) EXPECT_NE(zem_hash_lookup(&t.table, k.c_str(), false, false), nullptr);

  // A walk sees every entry once and stops when asked.
  std::set<std::string> seen;
  zem_hash_walk(&t.table, [](zem_hash_entry *e, void *data) {
    static_cast<std::set<std::string> *>(data)->insert(e->string);
    return true;
  }, &seen);
  EXPECT_EQ(seen.size(), 10u);
  // The table must not be left frozen after a walk, since a frozen table does not grow.
  EXPECT_FALSE(t.table.frozen);
  int calls = 0;
  // The callback counts 1, 2, 3 and returns false at 3, so the walk ends there with seven entries
  // unvisited.
  zem_hash_walk(&t.table, [](zem_hash_entry *, void *data) { return ++*static_cast<int *>(data) < 3; },
                &calls);
  EXPECT_EQ(calls, 3);
}

TEST(ZemHash, LookupWithHashKeysByTheCallersHash) {
  Table t(13);
  // Equal hashes share a bucket; the keys still tell the entries apart,
  // also through growth, and a lookup by another hash does not find them.
  std::vector<std::string> keys;
  // Twelve entries exceed the nine that 13 buckets take, so growth happens while all of them sit
  // in one chain.
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<zem_hash_entry *> entries;
  for (const std::string &k : keys) {
    entries.push_back(zem_hash_lookup_with_hash(&t.table, k.c_str(), 7, true, true));
    ASSERT_NE(entries.back(), nullptr);
  }
  EXPECT_GT(t.table.size, 13u);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Creation is allowed here, yet the existing entry has to come back; the count below confirms
    // that no duplicates were added.
    EXPECT_EQ(zem_hash_lookup_with_hash(&t.table, keys[i].c_str(), 7, true, true), entries[i]);
    EXPECT_EQ(entries[i]->hash, 7u);
  }
  EXPECT_EQ(t.table.count, keys.size());
  EXPECT_EQ(zem_hash_lookup_with_hash(&t.table, "k12", 7, false, false), nullptr);
  EXPECT_EQ(zem_hash_lookup_with_hash(&t.table, "k0", 8, false, false), nullptr);
  // The plain lookup computes the hash from the key, so it misses an entry filed under 7 unless
  // the key happens to hash to 7.
  if (zem_hash_string("k0") != 7) {
    EXPECT_EQ(zem_hash_lookup(&t.table, "k0", false, false), nullptr);
  }
}

TEST(ZemHash, ReserveGivesTheGrownSizeAtOnceAndKeepsEveryEntry) {
  Table t(13);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 5; ++i)
    ASSERT_NE(zem_hash_lookup(&t.table, keys[i].c_str(), true, false), nullptr);
  // Room the table has already, and no count at all, change nothing.
  zem_hash_table_reserve(&t.table, 9);
  zem_hash_table_reserve(&t.table, 0);
  EXPECT_EQ(t.table.size, 13u);
  // 200 entries: the prime at or above 200 * 4 / 3, with the entries there
  // already still found.
  zem_hash_table_reserve(&t.table, 200);
  // 200 * 4 / 3 is about 267. Sizes come in steps, so the result is 509 and not the nearest prime,
  // 269. Three quarters of 509 is 381, which leaves ample room for the 200 entries added next.
  EXPECT_EQ(t.table.size, 509u);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(zem_hash_lookup(&t.table, keys[i].c_str(), false, false), nullptr);
  // Filling it to that count grows it no further.
  for (int i = 5; i < 200; ++i)
    ASSERT_NE(zem_hash_lookup(&t.table, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(t.table.size, 509u);
  for (const std::string &k : keys)
    EXPECT_NE(zem_hash_lookup(&t.table, k.c_str(), false, false), nullptr);
  // Beyond the largest size: the table stays as it is.
  zem_hash_table_reserve(&t.table, 0xffffffffu);
  EXPECT_EQ(t.table.size, 509u);
  // A frozen table keeps its buckets.
  t.table.frozen = 1;
  zem_hash_table_reserve(&t.table, 1000);
  EXPECT_EQ(t.table.size, 509u);
}

TEST(ZemHash, RenameAndReplace) {
  Table t(31);
  zem_hash_entry *entry = zem_hash_lookup(&t.table, "old", true, false);
  zem_hash_rename(&t.table, "new", entry);
  EXPECT_EQ(zem_hash_lookup(&t.table, "old", false, false), nullptr);
  // Renaming moves the same entry to the bucket of its new key, so pointers to it stay valid.
  EXPECT_EQ(zem_hash_lookup(&t.table, "new", false, false), entry);

  // Copied after the rename, so the replacement carries the new key and its hash and can be found
  // under "new".
  zem_hash_entry replacement = *entry;
  zem_hash_replace(&t.table, entry, &replacement);
  EXPECT_EQ(zem_hash_lookup(&t.table, "new", false, false), &replacement);

  // This entry was never put in the table, so renaming it ends the process with code 1. The exit
  // happens in a child process, and the test itself carries on.
  zem_hash_entry stranger{nullptr, "stranger", zem_hash_string("stranger")};
  EXPECT_EXIT(zem_hash_rename(&t.table, "x", &stranger), testing::ExitedWithCode(1), "zem/hash");
}

TEST(ZemHash, TooManyBucketsIsExhaustion) {
  zem_hash_table table{};
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_FALSE(zem_hash_table_init_sized(&table, zem_hash_base_new_entry, sizeof(zem_hash_entry),
                                         0x40000000));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  // A failed setup leaves no pool behind, so there is nothing to release.
  EXPECT_EQ(table.pool, nullptr);
}

TEST(ZemHash, DefaultCapacitySteps) {
  const uint32_t saved = zem_hash_default_capacity();
  // A request is rounded up to the next size: 1 gives the smallest, 31, while 32749 is a size
  // already and stays. The last case leaves 127 in force, which the table below picks up.
  const uint32_t cases[][2] = {{4000, 4091}, {40000, 65537}, {1, 31}, {32749, 32749}, {62, 127}};
  for (const auto &c : cases) {
    zem_hash_set_default_capacity(c[0]);
    EXPECT_EQ(zem_hash_default_capacity(), c[1]) << c[0];
  }
  zem_hash_table table{};
  ASSERT_TRUE(zem_hash_table_init(&table, zem_hash_base_new_entry, sizeof(zem_hash_entry)));
  EXPECT_EQ(table.size, 127u);
  zem_hash_table_release(&table);
  zem_hash_set_default_capacity(saved);
  // The library starts from 4051 buckets; the setter cannot give that size
  // back, so only the first run in a process sees it.
  static bool first_run = true;
  if (first_run) {
    // Putting 4051 back rounds it up to 4091, as 4000 is above, so a repeated run would see a
    // different start value.
    EXPECT_EQ(saved, 4051u);
  }
  first_run = false;
}

struct StrtabDeleter {
  void operator()(zem_string_table *t) const { zem_strtab_release(t); }
};

TEST(ZemStringTable, HashedStringsShareOneCopy) {
  std::unique_ptr<zem_string_table, StrtabDeleter> table(zem_strtab_create());
  EXPECT_EQ(zem_strtab_add_string(table.get(), "abc", true, true), 0);
  EXPECT_EQ(zem_strtab_add_string(table.get(), "de", true, false), 4);
  // Offsets count the terminators: "abc" takes bytes 0 to 3 and "de" 4 to 6. A hashed repeat
  // returns the first offset, 0, and adds nothing, while the two unhashed ones below are appended
  // at 7 and 11, giving 15 bytes in total.
  EXPECT_EQ(zem_strtab_add_string(table.get(), "abc", true, true), 0);
  EXPECT_EQ(zem_strtab_add_string(table.get(), "abc", false, true), 7);
  EXPECT_EQ(zem_strtab_add_string(table.get(), "abc", false, false), 11);
  EXPECT_EQ(zem_strtab_total_size(table.get()), 15u);

  zem_file *out = zemtest::memory_output();
  ASSERT_TRUE(zem_strtab_write(out, table.get()));
  auto *buffer = static_cast<zem_memory_buffer *>(out->stream);
  // Both strings are built with explicit lengths, since the data has zero bytes inside that would
  // otherwise end them early.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), buffer->size),
            std::string("abc\0de\0abc\0abc\0", 15));
  zem_close_handle_unwritten(out);
}

TEST(ZemStringTable, XcoffLengthsPrecedeEachString) {
  std::unique_ptr<zem_string_table, StrtabDeleter> table(zem_strtab_create_xcoff());
  // The offset is that of the text, past its two length bytes: 2 for "abc", which then ends at 2 +
  // 4 = 6, and 6 + 2 = 8 for "x".
  EXPECT_EQ(zem_strtab_add_string(table.get(), "abc", true, true), 2);
  EXPECT_EQ(zem_strtab_total_size(table.get()), 6u);
  EXPECT_EQ(zem_strtab_add_string(table.get(), "x", true, true), 8);

  // This target makes the length bytes come out high byte first. The length includes the
  // terminator, so "abc" is written with 4 and "x" with 2.
  zem_file *out = zemtest::memory_output(&zem_elf32_powerpc_target);
  ASSERT_TRUE(zem_strtab_write(out, table.get()));
  auto *buffer = static_cast<zem_memory_buffer *>(out->stream);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), buffer->size),
            std::string("\0\4abc\0\0\2x\0", 10));
  zem_close_handle_unwritten(out);
}

}  // namespace
