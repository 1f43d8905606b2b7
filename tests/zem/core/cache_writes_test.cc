// Writing outputs through the open-file cache, whose gather holds small
// writes back: the files must hold what was written, every read and size
// query in between must see it, and a write the file refuses must fail.
#include <gtest/gtest.h>

#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zem.h"
#include "zem/core/zemio.h"

namespace fs = std::filesystem;

namespace {

struct Output {
  zem_file *handle;
  std::string expected;  // what the file holds once every write is made
};

void write_at(Output &out, uint64_t at, const std::string &bytes) {
  ASSERT_EQ(zem_set_position(out.handle, static_cast<int64_t>(at), 0), 0);
  ASSERT_EQ(zem_write_bytes(bytes.data(), static_cast<int64_t>(bytes.size()), out.handle),
            static_cast<int64_t>(bytes.size()));
  if (out.expected.size() < at + bytes.size()) out.expected.resize(at + bytes.size(), '\0');
  out.expected.replace(at, bytes.size(), bytes);
}

// Two outputs written by turns at many places each (more than the gather
// keeps runs for), mostly where an earlier write ended, some over earlier
// bytes and some too large to gather; reads, size queries and reads of
// twelve inputs (which evict the outputs from a cache of ten) in between.
void write_outputs(const fs::path &dir, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<zem_file *> inputs;
  for (int i = 0; i < 12; ++i) {
    const fs::path name = dir / ("in" + std::to_string(i));
    testkit::write_file(name, std::string(5000, static_cast<char>('A' + i)));
    inputs.push_back(zem_open_read(name.c_str(), "binary"));
    EXPECT_NE(inputs.back(), nullptr);
  }
  const std::vector<fs::path> names = {dir / "out1", dir / "out2"};
  std::vector<Output> outputs;
  for (const fs::path &name : names) outputs.push_back({zem_open_write(name.c_str(), "binary"), {}});
  constexpr int kPlaces = 24;
  constexpr uint64_t kSpacing = 200000;
  std::vector<std::vector<uint64_t>> next(outputs.size(), std::vector<uint64_t>(kPlaces));
  for (auto &places : next)
    for (int p = 0; p < kPlaces; ++p) places[p] = p * kSpacing;
  std::string pool(1 << 19, '\0');
  for (char &c : pool) c = static_cast<char>(random());
  auto bytes = [&](size_t n) { return pool.substr(random() % (pool.size() - n), n); };
  for (int step = 0; step < 3000; ++step) {
    const size_t which = random() % outputs.size();
    Output &out = outputs[which];
    uint64_t &place = next[which][random() % kPlaces];
    SCOPED_TRACE(testing::Message() << "step " << step);
    switch (random() % 16) {
      case 0: {  // over bytes written before
        const uint64_t back = std::min<uint64_t>(place % kSpacing, random() % 5000);
        write_at(out, place - back, bytes(random() % 8000 + 1));
        break;
      }
      case 1:  // too large to gather
        write_at(out, place, bytes(random() % 200000 + 65536));
        place += 65536;
        break;
      case 2: {  // a read of what is written so far
        const uint64_t at = random() % out.expected.size();
        const uint64_t want = std::min<uint64_t>(random() % 9000 + 1, out.expected.size() - at);
        std::string back(want, '\0');
        EXPECT_EQ(zem_set_position(out.handle, static_cast<int64_t>(at), 0), 0);
        EXPECT_EQ(zem_read_bytes(back.data(), static_cast<int64_t>(want), out.handle), static_cast<int64_t>(want));
        EXPECT_TRUE(back == out.expected.substr(at, want));
        break;
      }
      case 3:
        EXPECT_EQ(zem_file_size(out.handle), static_cast<int64_t>(out.expected.size()));
        break;
      case 4: {  // an input read, which may evict an output
        zem_file *in = inputs[random() % inputs.size()];
        char c = 0;
        EXPECT_EQ(zem_set_position(in, 10, 0), 0);
        EXPECT_EQ(zem_read_bytes(&c, 1, in), 1);
        break;
      }
      default: {
        const std::string piece = bytes(random() % 3000 + 1);
        write_at(out, place, piece);
        place += piece.size();
      }
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].handle->kind = ZEM_KIND_UNKNOWN;
    EXPECT_TRUE(zem_close_handle_unwritten(outputs[i].handle));
    EXPECT_TRUE(testkit::read_file(names[i]) == outputs[i].expected);
  }
  for (zem_file *in : inputs) EXPECT_TRUE(zem_close_handle(in));
  EXPECT_EQ(zem_cache_open_files(), 0u);
}

TEST(ZemCacheWrites, GatheredWritesLeaveTheFilesWritten) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    testkit::TempDir dir;
    write_outputs(dir.path(), seed);
  }
}

std::string error_text() { return zem_error_text(zem_current_error()); }

// A device that refuses every byte: the failure is told once, as a full
// device, by the write that reaches the file.
TEST(ZemCacheWrites, ARefusedWriteFailsAsAFullDevice) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testkit::TempDir dir;
  fs::create_symlink("/dev/full", dir / "full");
  const std::string full_device = std::strerror(ENOSPC);
  const std::string big(1 << 17, 'x');

  // A write too large to gather fails at once.
  zem_file *out = zem_open_write((dir / "full").c_str(), "binary");
  ASSERT_NE(out, nullptr);
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_write_bytes(big.data(), static_cast<int64_t>(big.size()), out), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(error_text(), full_device);
  // Told once: the close has nothing more to fail.
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));

  // Small writes are gathered: the close that writes them out fails.
  out = zem_open_write((dir / "full").c_str(), "binary");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zem_write_bytes("data", 4, out), 4);
  out->kind = ZEM_KIND_UNKNOWN;
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_FALSE(zem_close_handle_unwritten(out));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(error_text(), full_device);
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// An output replaces the file of its name by removing it: another name of
// the old file keeps it whole, and no descriptor of it stays open.
TEST(ZemCacheWrites, AReplacedOutputIsRemovedNotOverwritten) {
  testkit::TempDir dir;
  const fs::path name = dir / "out", other_name = dir / "old";
  testkit::write_file(name, "old contents");
  fs::create_hard_link(name, other_name);
  const size_t descriptors = open_descriptors();
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zem_write_bytes("new", 3, out), 3);
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(testkit::read_file(name), "new");
  EXPECT_EQ(testkit::read_file(other_name), "old contents");
}

}  // namespace
