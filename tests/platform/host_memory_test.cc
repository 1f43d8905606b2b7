#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

bool huge_pages_can_be_asked_for() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(setting, modes) && modes.find("[never]") == std::string::npos;
}

// The flags of the mapping that holds `at`, as the kernel lists them.
std::string mapping_flags(const void *at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= address && address < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// The heap's growth, in the first thread and in another, is asked to be
// backed by huge pages ("hg"), once the program says so.
TEST(HostMemory, HeapGrowthIsAskedForHugePages) {
  if (!huge_pages_can_be_asked_for()) GTEST_SKIP() << "huge pages are off on this host";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's heap is not the C library's";
#endif
  host_heap_for_bulk_use(std::size_t{1} << 20);
  host_huge_pages_for_heap_growth();
  void *grown = std::malloc(std::size_t{12} << 20);
  ASSERT_NE(grown, nullptr);
  host_huge_pages_for_heap_growth();
  EXPECT_NE(mapping_flags(static_cast<char *>(grown) + (std::size_t{11} << 20)).find(" hg"),
            std::string::npos);
  std::free(grown);

  // The thread's heap is opened for many MB at once, or its growth would
  // come in small pages whatever the advice: the mapping of a block holds
  // the bytes 16 MB on as well.
  std::string thread_flags, further_flags;
  std::thread([&] {
    host_huge_pages_for_thread_heap();
    auto *block = static_cast<char *>(std::malloc(4096));
    thread_flags = mapping_flags(block);
    further_flags = mapping_flags(block + (std::size_t{16} << 20));
    std::free(block);
  }).join();
  EXPECT_NE(thread_flags.find(" hg"), std::string::npos) << thread_flags;
  EXPECT_EQ(further_flags, thread_flags);
}

}  // namespace
