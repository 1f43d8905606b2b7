#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host.h"

namespace {

// Small and huge-page sized ranges alike come zeroed and writable to the
// last byte; the large ones start on a huge-page boundary.
TEST(HostMemory, FaultedPagesAreZeroedAndWritable) {
  for (std::size_t bytes : {std::size_t{1}, std::size_t{10000}, std::size_t{3} << 20 | 5}) {
    auto *start = static_cast<unsigned char *>(host_map_faulted_pages(bytes));
    ASSERT_NE(start, nullptr) << bytes;
    EXPECT_EQ(start[0], 0);
    EXPECT_EQ(start[bytes - 1], 0);
    std::memset(start, 0xa5, bytes);
    EXPECT_EQ(start[bytes - 1], 0xa5);
    if (bytes >= std::size_t{1} << 20) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % (std::size_t{2} << 20), 0u);
    }
    host_unmap_pages(start, bytes);
  }
}

TEST(HostMemory, RangesBeyondTheAddressSpaceGiveNull) {
  for (std::size_t bytes : {std::size_t{1} << 48, SIZE_MAX / 2 + 1, SIZE_MAX - 100})
    EXPECT_EQ(host_map_faulted_pages(bytes), nullptr) << bytes;
}

// Faulting in the heap's room changes no byte of it, in blocks handed out
// before or after, however often it runs.
TEST(HostMemory, FaultingInTheHeapRoomKeepsItsContents) {
  host_heap_for_bulk_use(std::size_t{1} << 20);
  std::vector<std::vector<unsigned char>> blocks;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 200; ++i) blocks.emplace_back(1000 + i, static_cast<unsigned char>(blocks.size()));
    host_fault_in_heap_room(std::size_t{4} << 20);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i)
    for (unsigned char byte : blocks[i]) ASSERT_EQ(byte, static_cast<unsigned char>(i));
}

}  // namespace
