/*
 * Checks an object stack that carves objects out of larger chunks, looking at where objects lie,
 * which chunks survive growth and what a release gives back. The fixture hands the stack counting
 * chunk functions, so a test can read the number of live chunks and the sizes requested. Its
 * teardown releases everything and expects no chunk to remain. The death tests expect the process
 * to end, which happens in a child process, so the parent's state is unaffected.
 */
#include "support/ostack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/checked_alloc.h"

namespace {

// Chunk functions that keep count, to see which chunks are kept or released.
struct Tracker {
  // Sizes are kept in order of request and never removed, so sizes[1] is the second chunk even
  // after the first is freed.
  std::vector<std::size_t> sizes;
  int live = 0;
};

void *tracked_get(void *arg, std::size_t size) {
  auto *t = static_cast<Tracker *>(arg);
  t->sizes.push_back(size);
  ++t->live;
  return std::malloc(size);
}

void tracked_put(void *arg, void *block) {
  --static_cast<Tracker *>(arg)->live;
  std::free(block);
}

class OstackTest : public testing::Test {
 protected:
  // The tracker's address comes back as the first argument of both chunk functions.
  void SetUp() override { ostack_init_with_arg(&stack, 1000, 0, tracked_get, tracked_put, &tracker); }
  void TearDown() override {
    ostack_release(&stack, nullptr);
    EXPECT_EQ(tracker.live, 0);
  }
  Tracker tracker;
  ostack stack{};
};

TEST_F(OstackTest, ObjectsAreAlignedAndContiguous) {
  char *a = static_cast<char *>(ostack_alloc(&stack, 3));
  char *b = static_cast<char *>(ostack_alloc(&stack, 16));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 8, 0u);
  // The 3 bytes of a are rounded up to 8, where b begins.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(ostack_owns(&stack, b), 1);
  int local = 0;
  EXPECT_EQ(ostack_owns(&stack, &local), 0);
  // Whole chunks are counted, not the bytes handed out.
  EXPECT_EQ(ostack_bytes_used(&stack), 1000u);
}

TEST_F(OstackTest, LargeObjectGetsAChunkWithSlack) {
  char *big = static_cast<char *>(ostack_alloc(&stack, 5000));
  std::memset(big, 1, 5000);
  ASSERT_EQ(tracker.sizes.size(), 2u);
  EXPECT_GE(tracker.sizes[1], 5000u + 7 + 100);
  // The first chunk held nothing, so it was given back.
  EXPECT_EQ(tracker.live, 1);
  EXPECT_EQ(ostack_bytes_used(&stack), tracker.sizes[1]);
}

TEST_F(OstackTest, EmptyObjectKeepsItsChunkAlive) {
  char *empty = static_cast<char *>(ostack_alloc(&stack, 0));
  // An empty object doesn't move the top, so the chunk looks unused; the state bit records that
  // someone may hold its address.
  EXPECT_EQ(empty, stack.obj_end);
  EXPECT_TRUE(stack.state_bits & OSTACK_MAY_HOLD_EMPTY);
  ostack_alloc(&stack, 5000);
  EXPECT_EQ(tracker.live, 2);  // the old chunk may be referred to: kept
  EXPECT_EQ(ostack_owns(&stack, empty), 1);
}

TEST_F(OstackTest, ChunkWithEarlierObjectsIsKept) {
  char *first = static_cast<char *>(ostack_alloc(&stack, 100));
  std::memset(first, 'x', 100);
  ostack_alloc(&stack, 2000);
  EXPECT_EQ(tracker.live, 2);
  EXPECT_EQ(first[99], 'x');
}

TEST_F(OstackTest, GrowingObjectMovesWithItsContents) {
  // A caller grows an object in place, then asks for more room than is left.
  char *start = stack.obj_start;
  std::memcpy(start, "partial", 7);
  stack.obj_end += 7;
  ostack_grow_chunk(&stack, 3000);
  EXPECT_NE(stack.obj_start, start);
  EXPECT_EQ(std::memcmp(stack.obj_start, "partial", 7), 0);
  EXPECT_EQ(stack.obj_end - stack.obj_start, 7);
  EXPECT_GE(static_cast<std::size_t>(stack.cur_chunk_end - stack.obj_end), 3000u);
}

TEST_F(OstackTest, ReleaseFreesLaterObjectsAndChunks) {
  char *keep = static_cast<char *>(ostack_alloc(&stack, 64));
  char *mark = static_cast<char *>(ostack_alloc(&stack, 64));
  // Objects of this size soon need new chunks, so that the release has several to free.
  for (int i = 0; i < 10; ++i) ostack_alloc(&stack, 900);
  EXPECT_GT(tracker.live, 5);
  // Releasing frees the mark itself and what came later, so the next object gets the same address;
  // keep is older and survives.
  ostack_release(&stack, mark);
  EXPECT_EQ(tracker.live, 1);
  EXPECT_EQ(stack.obj_start, mark);
  EXPECT_EQ(ostack_alloc(&stack, 8), mark);
  EXPECT_EQ(ostack_owns(&stack, keep), 1);
  // Releasing inside the current chunk only moves the top.
  ostack_release(&stack, keep);
  EXPECT_EQ(ostack_alloc(&stack, 8), keep);
}

TEST_F(OstackTest, RandomReleasesKeepEveryOlderObject) {
  std::mt19937 random(11);
  std::vector<std::pair<char *, std::size_t>> objects;
  for (int round = 0; round < 200; ++round) {
    while (objects.size() < 40) {
      // About one in eight objects is larger than a standard chunk, and small ones may have size
      // 0.
      std::size_t size = random() % 8 == 0 ? 1000 + random() % 4000 : random() % 300;
      char *object = static_cast<char *>(ostack_alloc(&stack, size));
      // Each object is filled with its own index, below 40, so a byte overwritten by a neighbour
      // shows up.
      std::memset(object, static_cast<int>(objects.size()), size);
      objects.emplace_back(object, size);
    }
    std::size_t keep = random() % objects.size();
    char *mark = objects[keep].first;
    objects.resize(keep);
    ostack_release(&stack, mark);
    EXPECT_EQ(stack.obj_start, mark);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      auto [object, size] = objects[i];
      for (std::size_t j = 0; j < size; ++j) ASSERT_EQ(object[j], static_cast<char>(i));
      // Ownership is not required of an empty object, which has no bytes in a chunk.
      EXPECT_TRUE(size == 0 || ostack_owns(&stack, object));
    }
  }
}

TEST(OstackDeathTest, ReleasingAForeignObjectAborts) {
  ostack stack{};
  ostack_init(&stack, 0, 0, checked_malloc, std::free);
  int outside = 0;
  EXPECT_DEATH(ostack_release(&stack, &outside), "");
  ostack_release(&stack, nullptr);
}

TEST(OstackDeathTest, ChunkFailureReportsMemoryExhausted) {
  EXPECT_EXIT(
      {
        ostack stack{};
        ostack_init(&stack, 1000, 0, [](std::size_t size) { return size > 1000 ? nullptr : std::malloc(size); },
                    std::free);
        ostack_alloc(&stack, 5000);
      },
      testing::ExitedWithCode(1), "^memory exhausted\n$");
}

TEST(OstackDeathTest, WrappingSizeReportsMemoryExhausted) {
  EXPECT_EXIT(
      {
        ostack stack{};
        ostack_init(&stack, 0, 16, checked_malloc, std::free);
        ostack_alloc(&stack, 8);
        ostack_alloc(&stack, SIZE_MAX - 4);
      },
      testing::ExitedWithCode(1), "memory exhausted");
}

}  // namespace
