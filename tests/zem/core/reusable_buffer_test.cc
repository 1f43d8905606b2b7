#include "zem/core/reusable_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zem/core/errors.h"

namespace {

// The room stays where it is while requests fit, and moves only to grow.
TEST(ReusableBuffer, GrowsToTheLargestRequestAndStays) {
  reusable_buffer buffer;
  void *first = buffer.room(1000);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 1000);
  EXPECT_EQ(buffer.room(0), first);
  EXPECT_EQ(buffer.room(1000), first);
  EXPECT_EQ(buffer.room(10), first);
  void *grown = buffer.room(1 << 20);
  ASSERT_NE(grown, nullptr);
  std::memset(grown, 2, 1 << 20);
  EXPECT_EQ(buffer.room(1000), grown);
}

// A request that cannot be met fails as the heap allocator does, and the
// room already held stays usable.
TEST(ReusableBuffer, ExhaustionIsReportedAndTheOldRoomKept) {
  reusable_buffer buffer;
  void *held = buffer.room(64);
  ASSERT_NE(held, nullptr);
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(buffer.room(UINT64_MAX), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(buffer.room(uint64_t{1} << 62), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  EXPECT_EQ(buffer.room(64), held);
}

}  // namespace
