#include "support/chunk_reserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 4064;
constexpr std::size_t kPerRegion = 16;

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// Sorted by address, no chunk overlaps the next.
void expect_disjoint(std::vector<void *> chunks, std::size_t size) {
  std::sort(chunks.begin(), chunks.end());
  for (std::size_t i = 1; i < chunks.size(); ++i)
    ASSERT_GE(address(chunks[i]), address(chunks[i - 1]) + size) << i;
}

// Across several regions, whether the spares are prepared on workers or at
// once on the caller: every chunk aligned, writable, apart from the others,
// and the chunks of one region packed one after the other.
TEST(ChunkReserve, ChunksOfManyRegionsAreDisjointAndPacked) {
  for (unsigned workers : {0u, 1u, 3u}) {
    work_pool pool(workers);
    chunk_reserve reserve(kChunk, kPerRegion, pool);
    std::vector<void *> chunks;
    for (std::size_t i = 0; i < 5 * kPerRegion + 3; ++i) {
      void *chunk = reserve.take();
      ASSERT_NE(chunk, nullptr);
      EXPECT_EQ(address(chunk) % 8, 0u);
      std::memset(chunk, static_cast<int>(i), kChunk);
      if (i % kPerRegion != 0) {
        EXPECT_EQ(address(chunk), address(chunks.back()) + kChunk) << workers << " " << i;
      }
      chunks.push_back(chunk);
    }
    for (std::size_t i = 0; i < chunks.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char *>(chunks[i])[kChunk - 1], static_cast<unsigned char>(i));
    expect_disjoint(chunks, kChunk);
  }
}

// With regions larger than the first one the reserve makes, chunks on both
// sides of every region boundary are whole: each keeps its own bytes.
TEST(ChunkReserve, ChunksAcrossLargeRegionsKeepTheirBytes) {
  for (unsigned workers : {0u, 2u}) {
    constexpr std::size_t kLargeRegion = 100;
    work_pool pool(workers);
    chunk_reserve reserve(kChunk, kLargeRegion, pool);
    std::vector<void *> chunks;
    for (std::size_t i = 0; i < 3 * kLargeRegion; ++i) {
      void *chunk = reserve.take();
      ASSERT_NE(chunk, nullptr);
      std::memset(chunk, static_cast<int>(i), kChunk);
      chunks.push_back(chunk);
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto *bytes = static_cast<unsigned char *>(chunks[i]);
      ASSERT_EQ(bytes[0], static_cast<unsigned char>(i)) << workers << " " << i;
      ASSERT_EQ(bytes[kChunk - 1], static_cast<unsigned char>(i)) << workers << " " << i;
    }
    expect_disjoint(chunks, kChunk);
  }
}

// The companion work runs on the worker that prepares each spare region,
// or on the taker when there is none, once per region: for the two regions
// used after the first, and for the two kept ready ahead at most.
TEST(ChunkReserve, CompanionWorkRunsWithEachSpare) {
  for (unsigned workers : {0u, 2u}) {
    work_pool pool(workers);
    std::atomic<int> runs{0};
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    {
      chunk_reserve reserve(kChunk, kPerRegion, pool, [&] {
        ++runs;
        if (std::this_thread::get_id() == caller) ++on_caller;
      });
      for (std::size_t i = 0; i < 3 * kPerRegion; ++i) ASSERT_NE(reserve.take(), nullptr);
    }
    EXPECT_GE(runs.load(), 1) << workers;
    EXPECT_LE(runs.load(), 4) << workers;
    if (workers == 0) {
      EXPECT_EQ(on_caller.load(), runs.load());
    }
  }
}

// Chunks given back go out again, newest first, before any fresh one.
TEST(ChunkReserve, GivenBackChunksAreTakenAgainFirst) {
  work_pool pool(1);
  chunk_reserve reserve(kChunk, kPerRegion, pool);
  void *a = reserve.take();
  void *b = reserve.take();
  void *c = reserve.take();
  reserve.give_back(a);
  reserve.give_back(c);
  EXPECT_EQ(reserve.take(), c);
  EXPECT_EQ(reserve.take(), a);
  void *fresh = reserve.take();
  EXPECT_EQ(address(fresh), address(c) + kChunk);
  EXPECT_NE(fresh, b);
}

// A spare whose preparation waits behind other work is mapped by the taker
// itself: a worker busy for long never holds up a take.
TEST(ChunkReserve, TakeDoesNotWaitForABusyWorker) {
  work_pool pool(1);
  std::atomic<bool> release{false};
  task_group busy;
  pool.run(busy, [&] {
    while (!release.load()) std::this_thread::yield();
  });
  chunk_reserve reserve(kChunk, kPerRegion, pool);
  std::vector<void *> chunks;
  for (std::size_t i = 0; i < 3 * kPerRegion; ++i) {
    chunks.push_back(reserve.take());
    ASSERT_NE(chunks.back(), nullptr);
  }
  release = true;
  busy.wait();
  expect_disjoint(chunks, kChunk);
}

TEST(ChunkReserve, ThreadsTakingAtOnceGetDistinctChunks) {
  work_pool pool(2);
  chunk_reserve reserve(64, kPerRegion, pool);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<void *>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        taken[t].push_back(reserve.take());
        if (i % 3 == 0) {
          reserve.give_back(taken[t].back());
          taken[t].pop_back();
        }
      }
    });
  for (std::thread &t : threads) t.join();
  std::vector<void *> all;
  for (auto &list : taken) all.insert(all.end(), list.begin(), list.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
  expect_disjoint(all, 64);
}

// A region too large to have still leaves single chunks; a chunk too large
// to have gives null, as an exhausted allocator does.
TEST(ChunkReserve, ShortOfMemory) {
  work_pool pool(1);
  chunk_reserve one_at_a_time(kChunk, SIZE_MAX / kChunk, pool);
  std::vector<void *> chunks;
  for (int i = 0; i < 3; ++i) {
    chunks.push_back(one_at_a_time.take());
    ASSERT_NE(chunks.back(), nullptr);
    std::memset(chunks.back(), 1, kChunk);
  }
  expect_disjoint(chunks, kChunk);

  chunk_reserve beyond_the_address_space(std::size_t{1} << 48, 2, pool);
  EXPECT_EQ(beyond_the_address_space.take(), nullptr);
  EXPECT_EQ(beyond_the_address_space.take(), nullptr);
}

}  // namespace
