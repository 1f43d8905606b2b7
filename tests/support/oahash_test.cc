/*
 * Tests an open-addressing hash table: its sizes, growth and shrinking, deleted slots, walks,
 * entry destructors, custom allocators and hash functions. An insertion asks for a slot, which may
 * first rebuild the table, and the caller then stores the entry in it. Removal leaves a tombstone
 * that still counts as used, so probes pass over it until an insertion reuses it or a rebuild
 * drops it. With the value as its own hash, the tests can work out slots and rebuild points by
 * hand.
 */
#include "support/oahash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// Entries are small integers stored as pointers (never 0 or 1); the hash is
// the value itself, so slot positions are predictable.
void *entry(std::uintptr_t value) { return reinterpret_cast<void *>(value); }
std::uint32_t value_hash(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
int value_equal(const void *a, const void *b) { return a == b; }

// Global because the drop callback receives only the entry; a test that uses it clears it first.
std::vector<std::uintptr_t> dropped;
void record_drop(void *p) { dropped.push_back(reinterpret_cast<std::uintptr_t>(p)); }

void insert(oahash_table *t, std::uintptr_t value) {
  void **slot = oahash_lookup_slot(t, entry(value), 1);
  ASSERT_NE(slot, nullptr);
  // A null slot means the value is new and the caller has to fill it; otherwise the slot already
  // holds an equal entry.
  if (*slot == nullptr) *slot = entry(value);
}

struct TableDeleter {
  void operator()(oahash_table *t) const { oahash_destroy(t); }
};
using Table = std::unique_ptr<oahash_table, TableDeleter>;

Table make(std::size_t hint, oahash_drop_fn drop = nullptr) {
  return Table(oahash_create(hint, value_hash, value_equal, drop));
}

TEST(OaHash, SizeHintsRoundUpToPrimes) {
  // The result is the smallest table prime not below the hint: 7 stays 7 while 8 needs 13, and
  // 4094 just misses 4093 and goes to 8191.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 7},    {1, 7},       {7, 7},          {8, 13},
                                                       {100, 127}, {4093, 4093}, {4094, 8191},
                                                       {4294967291u, 4294967291u}};
  for (auto [hint, primes] : cases) EXPECT_EQ(oahash_prime_table[oahash_prime_row(hint)], primes) << hint;
  EXPECT_EQ(oahash_slot_count(make(100).get()), 127u);
}

TEST(OaHashDeathTest, NoPrimeAboveTheLargest) {
  EXPECT_DEATH(oahash_prime_row(4294967292u), "Cannot find prime bigger than 4294967292");
}

// The test for growth comes before the new entry is placed and compares four times the used slots
// with three times the size, here 3 x 7 = 21. Growing asks for twice the 6 live entries, and the
// first prime from 12 up is 13.
TEST(OaHash, GrowsAtThreeQuartersCountingTheNewInsertion) {
  Table t = make(0);
  for (std::uintptr_t v = 2; v < 7; ++v) insert(t.get(), v);  // 5 entries: 20 < 21
  EXPECT_EQ(oahash_slot_count(t.get()), 7u);
  insert(t.get(), 7);  // 6th entry: 20 < 21 still, no growth before it
  EXPECT_EQ(oahash_slot_count(t.get()), 7u);
  insert(t.get(), 8);  // 6 x 4 >= 21: grows to the prime not below 12
  EXPECT_EQ(oahash_slot_count(t.get()), 13u);
  EXPECT_EQ(oahash_live_count(t.get()), 7u);
  // The rebuild moves entries to new positions, so a slot pointer taken before it must not be used
  // afterwards.
  for (std::uintptr_t v = 2; v <= 8; ++v) EXPECT_EQ(oahash_lookup(t.get(), entry(v)), entry(v));
  EXPECT_EQ(oahash_lookup(t.get(), entry(9)), nullptr);
}

TEST(OaHash, RemovalLeavesTombstonesThatInsertionsReuse) {
  Table t = make(13);
  // 2, 15 and 28 share the first slot (2 mod 13); 15 and 28 probe further.
  insert(t.get(), 2);
  insert(t.get(), 15);
  insert(t.get(), 28);
  void **slot_of_15 = oahash_lookup_slot(t.get(), entry(15), 0);
  // Were this slot simply emptied, a probe for 15 or 28 would stop there and report them absent.
  oahash_remove(t.get(), entry(2));
  EXPECT_EQ(t->tomb_count, 1u);
  EXPECT_EQ(oahash_lookup(t.get(), entry(28)), entry(28));  // found past the tombstone
  EXPECT_EQ(oahash_lookup_slot(t.get(), entry(15), 0), slot_of_15);

  // An absent key takes the first deleted slot of its probe sequence.
  void **reused = oahash_lookup_slot(t.get(), entry(41), 1);
  // 41 mod 13 is also 2, so its probe meets the tombstone at once. It must still go on to the end
  // of the sequence to know that 41 is absent before taking this slot.
  EXPECT_EQ(reused, &t->slots[2]);
  // The tombstone mark is replaced by null, so the caller sees a new entry just as in a slot never
  // used.
  EXPECT_EQ(*reused, nullptr);
  EXPECT_EQ(t->tomb_count, 0u);
  *reused = entry(41);
  EXPECT_EQ(oahash_live_count(t.get()), 3u);

  oahash_remove(t.get(), entry(1234));  // absent: nothing happens
  EXPECT_EQ(oahash_live_count(t.get()), 3u);
}

TEST(OaHash, RebuildAfterManyRemovalsShrinksOrDropsTombstones) {
  Table t = make(0);
  for (std::uintptr_t v = 2; v < 202; ++v) insert(t.get(), v);
  std::size_t grown = oahash_slot_count(t.get());
  EXPECT_GE(grown, 200u * 4 / 3);
  // Only 197 to 201 stay live; the removed entries still take up slots.
  for (std::uintptr_t v = 2; v < 197; ++v) oahash_remove(t.get(), entry(v));
  // Keep inserting and removing until the table must rebuild.
  for (std::uintptr_t v = 1000; oahash_slot_count(t.get()) == grown; ++v) {
    // When a round lands in an empty slot it leaves one more tombstone, so the used count climbs
    // to the three-quarter limit although few entries are live.
    insert(t.get(), v);
    oahash_remove(t.get(), entry(v));
  }
  EXPECT_LT(oahash_slot_count(t.get()), grown);
  for (std::uintptr_t v = 197; v < 202; ++v) EXPECT_EQ(oahash_lookup(t.get(), entry(v)), entry(v));

  // A table with tombstones but enough live entries keeps its size.
  Table same = make(13);
  for (std::uintptr_t v = 2; v < 6; ++v) insert(same.get(), v);  // 4 live of 13 (8L >= S)
  // 4 live entries and 6 tombstones end the loop, since 10 x 4 = 40 reaches 39.
  for (std::uintptr_t v = 6; same->used_count * 4 < 13 * 3; ++v) {
    insert(same.get(), v);
    oahash_remove(same.get(), entry(v));
  }
  // This insertion finds the limit reached and rebuilds first. 4 live entries need neither a
  // larger nor a smaller array, so the size stays 13, the tombstones go and 100 becomes the fifth
  // entry.
  insert(same.get(), 100);
  EXPECT_EQ(oahash_slot_count(same.get()), 13u);
  EXPECT_EQ(same->tomb_count, 0u);
  EXPECT_EQ(oahash_live_count(same.get()), 5u);
}

// A nonzero result continues the walk; the third entry returns 0 and ends it.
int collect(void **slot, void *arg) {
  auto *seen = static_cast<std::vector<std::uintptr_t> *>(arg);
  seen->push_back(reinterpret_cast<std::uintptr_t>(*slot));
  return seen->size() < 3;
}

TEST(OaHash, WalkVisitsSlotOrderAndStops) {
  Table t = make(31);
  // With 31 slots and values below 31, each value sits at its own index, so slot order is numeric
  // order and 11 and 20 are not reached.
  for (std::uintptr_t v : {20, 5, 11, 3, 9}) insert(t.get(), v);
  std::vector<std::uintptr_t> seen;
  oahash_walk(t.get(), collect, &seen);
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{3, 5, 9}));
}

TEST(OaHash, WalkShrinksASparseTableFirst) {
  Table t = make(1000);
  insert(t.get(), 2);
  std::vector<std::uintptr_t> seen;
  oahash_walk_noresize(t.get(), collect, &seen);
  EXPECT_EQ(oahash_slot_count(t.get()), 1021u);
  oahash_walk(t.get(), collect, &seen);
  EXPECT_EQ(oahash_slot_count(t.get()), 7u);
  // One 2 from each walk: the entry survived the shrinking.
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{2, 2}));
}

TEST(OaHash, DropRunsOnRemoveClearAndDestroy) {
  dropped.clear();
  Table t = make(0, record_drop);
  for (std::uintptr_t v = 2; v < 6; ++v) insert(t.get(), v);
  oahash_remove_slot(t.get(), oahash_lookup_slot(t.get(), entry(3), 0));
  EXPECT_EQ(dropped, (std::vector<std::uintptr_t>{3}));
  oahash_clear(t.get());
  // Values 2 to 5 sit in slots 2 to 5 of 7. The tombstone left by 3 is not passed to the callback
  // again.
  EXPECT_EQ(dropped, (std::vector<std::uintptr_t>{3, 5, 4, 2}));  // last slot first
  EXPECT_EQ(oahash_live_count(t.get()), 0u);
  EXPECT_EQ(oahash_lookup(t.get(), entry(2)), nullptr);
  insert(t.get(), 9);
  t.reset();
  EXPECT_EQ(dropped.back(), 9u);
}

TEST(OaHash, ClearOfAHugeTableStartsSmall) {
  Table t = make(300000);
  insert(t.get(), 2);
  oahash_clear(t.get());
  EXPECT_EQ(oahash_slot_count(t.get()), 509u);
  // The replacement array must be empty and ready for use.
  insert(t.get(), 3);
  EXPECT_EQ(oahash_lookup(t.get(), entry(3)), entry(3));
}

TEST(OaHashDeathTest, RemovingThroughABadSlotAborts) {
  Table t = make(0);
  insert(t.get(), 2);
  // A pointer that does not lie in the slot array at all, in contrast to the second case, which is
  // a real slot with nothing in it.
  void *outside = nullptr;
  EXPECT_DEATH(oahash_remove_slot(t.get(), &outside), "");
  EXPECT_DEATH(oahash_remove_slot(t.get(), &t->slots[0]), "");  // slot 0 is empty
}

// Counts the blocks handed out and taken back, so a test can see that the table returns what it
// took. fail_arrays refuses requests for more than one item.
struct Arena {
  int allocations = 0, releases = 0;
  bool fail_arrays = false;
};

void *arena_alloc(void *arg, std::size_t count, std::size_t size) {
  auto *arena = static_cast<Arena *>(arg);
  if (arena->fail_arrays && count > 1) return nullptr;  // the record comes as one item
  ++arena->allocations;
  // calloc returns zeroed memory, which for a slot array means that all slots are empty.
  return std::calloc(count, size);
}

void arena_release(void *arg, void *block) {
  ++static_cast<Arena *>(arg)->releases;
  std::free(block);
}

TEST(OaHash, ArgumentAllocatorsServeRecordAndArrays) {
  Arena arena;
  oahash_table *t = oahash_create_with_arg(0, value_hash, value_equal, nullptr, &arena, arena_alloc, arena_release);
  ASSERT_NE(t, nullptr);
  // 18 entries outgrow the 7 slots, so more arrays are requested after the record and the first
  // one. Equal counts after destruction show that the outgrown arrays were released too.
  for (std::uintptr_t v = 2; v < 20; ++v) insert(t, v);
  oahash_destroy(t);
  EXPECT_GT(arena.allocations, 2);
  EXPECT_EQ(arena.allocations, arena.releases);

  Arena failing{0, 0, true};
  EXPECT_EQ(oahash_create_with_arg(0, value_hash, value_equal, nullptr, &failing, arena_alloc, arena_release),
            nullptr);
  EXPECT_EQ(failing.allocations, failing.releases);  // the record went back
}

// A global counter, because this form of allocator gets no context argument. The first array is
// granted and later ones refused, so creation works and growth fails.
int array_calls = 0;
void *limited_array(std::size_t count, std::size_t size) {
  return ++array_calls > 1 ? nullptr : std::calloc(count, size);
}

TEST(OaHash, FailedGrowthLeavesTheTableUnchanged) {
  array_calls = 0;
  Table t(oahash_create_split(0, value_hash, value_equal, nullptr, std::calloc, limited_array, std::free));
  ASSERT_NE(t, nullptr);
  for (std::uintptr_t v = 2; v < 8; ++v) insert(t.get(), v);
  // With 6 of 7 slots used, 24 >= 21 calls for growth. The refused array gives a null slot, so an
  // inserting caller must check for null before storing.
  EXPECT_EQ(oahash_lookup_slot(t.get(), entry(50), 1), nullptr);
  EXPECT_EQ(oahash_slot_count(t.get()), 7u);
  EXPECT_EQ(oahash_live_count(t.get()), 6u);
  EXPECT_EQ(oahash_lookup(t.get(), entry(7)), entry(7));
}

TEST(OaHash, StatisticsCountLookupsAndCollisions) {
  Table t = make(13);
  // With no lookups yet the rate must be 0, not the result of dividing by zero.
  EXPECT_EQ(oahash_collision_rate(t.get()), 0.0);
  insert(t.get(), 2);
  insert(t.get(), 15);  // collides once with 2
  EXPECT_EQ(t->probe_calls, 2u);
  EXPECT_EQ(t->extra_probes, 1u);
  EXPECT_DOUBLE_EQ(oahash_collision_rate(t.get()), 0.5);
}

TEST(OaHash, RandomOperationsAgreeWithASet) {
  // Colliding keys (many share a remainder), removals and re-insertions.
  std::mt19937 random(3);
  Table t = make(0);
  std::set<std::uintptr_t> model;
  for (int i = 0; i < 20000; ++i) {
    // Keys are 2 + 13k for k from 0 to 399, so in a table of 13 slots they all start at slot 2.
    std::uintptr_t key = 2 + (random() % 400) * 13;
    switch (random() % 3) {
      case 0:
        insert(t.get(), key);
        model.insert(key);
        break;
      case 1:
        oahash_remove(t.get(), entry(key));
        model.erase(key);
        break;
      default:
        EXPECT_EQ(oahash_lookup(t.get(), entry(key)) != nullptr, model.count(key) == 1);
    }
    ASSERT_EQ(oahash_live_count(t.get()), model.size());
    // used_count includes tombstones. If it reached the slot count, a search for an absent key
    // would find no empty slot to stop at.
    ASSERT_LT(t->used_count, t->slot_count);  // an empty slot always ends a probe
  }
  std::vector<std::uintptr_t> all;
  oahash_walk(t.get(), [](void **slot, void *arg) {
    static_cast<std::vector<std::uintptr_t> *>(arg)->push_back(reinterpret_cast<std::uintptr_t>(*slot));
    return 1;
  }, &all);
  EXPECT_EQ(std::set<std::uintptr_t>(all.begin(), all.end()), model);
  // The set comparison alone would hide an entry visited twice; the plain count does not.
  EXPECT_EQ(all.size(), model.size());
}

TEST(OaHash, StringHash) {
  EXPECT_EQ(oahash_hash_string(""), 0u);
  // Each step computes hash x 67 + byte - 113, so "a" gives 97 - 113 = -16, which wraps to
  // 4294967280.
  EXPECT_EQ(oahash_hash_string("a"), 4294967280u);
  EXPECT_EQ(oahash_hash_string("ab"), (97u - 113u) * 67u + 98u - 113u);
  // Read as a signed char, 0xff would add -1 instead of 255.
  EXPECT_EQ(oahash_hash_string("\xff"), 255u - 113u);  // bytes are unsigned
}

TEST(OaHash, ByteHashIgnoresAlignmentAndSeesEveryByte) {
  alignas(8) unsigned char buffer[64];
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<unsigned char>(i * 37 + 1);
  for (std::size_t length = 0; length <= 30; ++length) {
    std::uint32_t aligned = oahash_hash_bytes(buffer, length, 7);
    unsigned char shifted[64];
    std::memcpy(shifted + 1, buffer, length);
    EXPECT_EQ(oahash_hash_bytes(shifted + 1, length, 7), aligned) << length;
    EXPECT_NE(oahash_hash_bytes(buffer, length, 8), aligned) << length;
    if (length == 0) continue;
    // Starts with the unmodified hash. Flipping one bit in each byte in turn must add a new value
    // each time, giving length + 1 in all.
    std::set<std::uint32_t> variants{aligned};
    for (std::size_t i = 0; i < length; ++i) {
      buffer[i] ^= 0x40;
      variants.insert(oahash_hash_bytes(buffer, length, 7));
      // The second flip restores the byte, so each variant differs from the original in one place
      // only.
      buffer[i] ^= 0x40;
    }
    EXPECT_EQ(variants.size(), length + 1) << "a byte made no difference at length " << length;
  }
}

TEST(OaHash, PointerHashTable) {
  int a = 0, b = 0;
  EXPECT_EQ(oahash_hash_pointer_fn(&a), oahash_hash_pointer(&a));
  EXPECT_TRUE(oahash_pointer_equal_fn(&a, &a));
  EXPECT_FALSE(oahash_pointer_equal_fn(&a, &b));
  Table t(oahash_create(37, oahash_hash_pointer_fn, oahash_pointer_equal_fn, nullptr));
  EXPECT_EQ(oahash_slot_count(t.get()), 61u);
  *oahash_lookup_slot(t.get(), &a, 1) = &a;
  EXPECT_EQ(oahash_lookup(t.get(), &a), &a);
  // Both integers hold 0, so finding one and not the other shows that the address is the key, not
  // the value behind it.
  EXPECT_EQ(oahash_lookup(t.get(), &b), nullptr);
}

}  // namespace
