#include "support/chunkpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

struct PoolDeleter {
  void operator()(chunkpool *pool) const { chunkpool_destroy(pool); }
};
using Pool = std::unique_ptr<chunkpool, PoolDeleter>;

Pool new_pool() {
  Pool pool(chunkpool_new());
  EXPECT_NE(pool, nullptr);
  return pool;
}

char *get(chunkpool *pool, std::size_t size) { return static_cast<char *>(chunkpool_get(pool, size)); }

// The space of a fresh small chunk: the chunk less its header.
const std::size_t kFirstRoom = [] {
  Pool pool(chunkpool_new());
  return pool->room;
}();

TEST(ChunkPool, SizesRoundToEightAndAFreshChunkFillsExactly) {
  Pool pool = new_pool();
  char *a = get(pool.get(), 0);
  char *b = get(pool.get(), 1);
  char *c = get(pool.get(), 9);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(kFirstRoom % 8, 0u);
  EXPECT_GT(kFirstRoom, 4000u);

  Pool fresh = new_pool();
  char *whole = get(fresh.get(), kFirstRoom);
  std::memset(whole, 0x5a, kFirstRoom);  // the sanitizer build checks the bounds
  EXPECT_EQ(fresh->room, 0u);
  EXPECT_EQ(fresh->cursor, whole + kFirstRoom);
}

TEST(ChunkPool, LargeBlockLeavesTheSmallChunkCurrent) {
  Pool pool = new_pool();
  get(pool.get(), kFirstRoom - 104);  // 104 bytes left
  char *cursor = pool->cursor;
  char *large = get(pool.get(), 600);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, 600);
  EXPECT_EQ(get(pool.get(), 50), cursor);  // still carved from the old chunk
  // A small request that does not fit opens a new small chunk.
  get(pool.get(), 104);
  EXPECT_EQ(pool->room, kFirstRoom - 104);
}

TEST(ChunkPool, ReleaseToTheFirstBlockLeavesOneChunk) {
  Pool pool = new_pool();
  char *first = get(pool.get(), 16);
  for (int i = 0; i < 50; ++i) get(pool.get(), i % 3 == 0 ? 700 : 300);
  chunkpool_release_to(pool.get(), first);
  EXPECT_EQ(pool->cursor, first);
  EXPECT_EQ(pool->room, kFirstRoom);
  ASSERT_NE(pool->chunk_list, nullptr);
  EXPECT_EQ(get(pool.get(), 16), first);
  // One chunk: filling its room needs no new chunk.
  EXPECT_EQ(get(pool.get(), kFirstRoom - 16), first + 16);
}

TEST(ChunkPool, ReleaseToALargeBlockResumesWhereTheSmallChunkStood) {
  Pool pool = new_pool();
  char *before = get(pool.get(), 40);
  char *cursor = pool->cursor;
  char *large = get(pool.get(), kFirstRoom);  // does not fit: a chunk of its own
  get(pool.get(), 24);
  get(pool.get(), 2000);
  chunkpool_release_to(pool.get(), large);
  EXPECT_EQ(pool->cursor, cursor);
  EXPECT_EQ(pool->room, kFirstRoom - 40);
  EXPECT_EQ(get(pool.get(), 8), before + 40);
}

TEST(ChunkPool, ReleaseKeepsLargeBlocksOlderThanTheBlock) {
  Pool pool = new_pool();
  get(pool.get(), 32);
  char *old_large = get(pool.get(), 5000);
  char *mark = get(pool.get(), 8);
  get(pool.get(), 6000);  // newer large block, freed by the release
  chunkpool_release_to(pool.get(), mark);
  EXPECT_EQ(pool->cursor, mark);
  std::memset(old_large, 7, 5000);  // still ours
  // The old large block can still be released to afterwards.
  chunkpool_release_to(pool.get(), old_large);
  EXPECT_EQ(pool->cursor, mark);
}

TEST(ChunkPool, ReleaseAcrossSmallChunks) {
  Pool pool = new_pool();
  char *mark = get(pool.get(), 100);
  for (int i = 0; i < 40; ++i) get(pool.get(), 400);  // several small chunks, each newer
  chunkpool_release_to(pool.get(), mark);
  EXPECT_EQ(pool->cursor, mark);
  EXPECT_EQ(pool->room, kFirstRoom);
}

TEST(ChunkPool, RandomReleasesKeepEveryOlderBlock) {
  // Blocks older than the release point must stay valid (the sanitizer build
  // reports any that were freed); allocation resumes at the released block
  // when it was a small one.
  std::mt19937 random(7);
  Pool pool = new_pool();
  std::vector<std::pair<char *, std::size_t>> blocks;
  for (int round = 0; round < 200; ++round) {
    while (blocks.size() < 60) {
      std::size_t size = random() % 4 == 0 ? 500 + random() % 3000 : random() % 200;
      char *block = get(pool.get(), size);
      ASSERT_NE(block, nullptr);
      std::memset(block, static_cast<int>(blocks.size()), size);
      blocks.emplace_back(block, size);
    }
    std::size_t keep = random() % blocks.size();
    auto [mark, mark_size] = blocks[keep];
    blocks.resize(keep);
    chunkpool_release_to(pool.get(), mark);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto [block, size] = blocks[i];
      for (std::size_t j = 0; j < size; ++j) ASSERT_EQ(block[j], static_cast<char>(i));
    }
    if (mark_size < CHUNKPOOL_LARGE_BLOCK) {
      EXPECT_EQ(pool->cursor, mark);
    }
  }
}

TEST(ChunkPool, OverflowingSizeGivesNull) {
  Pool pool = new_pool();
  EXPECT_EQ(chunkpool_get(pool.get(), SIZE_MAX), nullptr);
  EXPECT_EQ(chunkpool_get(pool.get(), SIZE_MAX - 7), nullptr);
}

// The small chunks of a destroyed pool serve the next pools, oldest chunk
// first, instead of going back to the system.
TEST(ChunkPool, ADestroyedPoolsSmallChunksServeTheNextPool) {
  Pool first = new_pool();
  char *first_block = get(first.get(), 8);
  for (int i = 0; i < 3; ++i) get(first.get(), kFirstRoom);  // a chunk each
  first.reset();
  Pool next = new_pool();
  EXPECT_EQ(get(next.get(), 8), first_block);
}

TEST(ChunkPoolDeathTest, ReleasingAForeignBlockAborts) {
  Pool pool = new_pool();
  int outside = 0;
  EXPECT_DEATH(chunkpool_release_to(pool.get(), &outside), "");
}

}  // namespace
