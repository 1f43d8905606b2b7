// Writing outputs through the open-file cache with the background writer and
// without it: the same writes must leave the same files, every read and size
// query in between must see what was written, and a write the file refuses
// must fail with the same error.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"
#include "zem/core/background_writer.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zem.h"
#include "zem/core/zemio.h"

namespace fs = std::filesystem;

namespace {

// Chooses how the cache writes for the life of the object.
class WritesInBackground {
 public:
  explicit WritesInBackground(bool on) : saved_(zem_cache_background_writes) { zem_cache_background_writes = on; }
  ~WritesInBackground() { zem_cache_background_writes = saved_; }

 private:
  bool saved_;
};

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
// Returns the two files' contents.
std::vector<std::string> write_outputs(const fs::path &dir, unsigned seed) {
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
  std::vector<std::string> files;
  for (size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].handle->kind = ZEM_KIND_UNKNOWN;
    EXPECT_TRUE(zem_close_handle_unwritten(outputs[i].handle));
    files.push_back(testkit::read_file(names[i]));
    EXPECT_TRUE(files.back() == outputs[i].expected);
  }
  for (zem_file *in : inputs) EXPECT_TRUE(zem_close_handle(in));
  EXPECT_EQ(zem_cache_open_files(), 0u);
  return files;
}

TEST(ZemCacheWrites, QueuedWritesLeaveTheFilesThatInlineWritesLeave) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    testkit::TempDir inline_dir, queued_dir;
    std::vector<std::string> inline_files, queued_files;
    {
      WritesInBackground off(false);
      inline_files = write_outputs(inline_dir.path(), seed);
    }
    {
      WritesInBackground on(true);
      queued_files = write_outputs(queued_dir.path(), seed);
    }
    EXPECT_TRUE(inline_files == queued_files);
  }
}

std::string error_text() { return zem_error_text(zem_current_error()); }

// A device that refuses every byte: the failure is told once, as a full
// device, whether the write is made at once or in the background.
TEST(ZemCacheWrites, ARefusedWriteFailsWithTheSameErrorInlineOrQueued) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testkit::TempDir dir;
  fs::create_symlink("/dev/full", dir / "full");
  const std::string full_device = std::strerror(ENOSPC);
  const std::string big(1 << 17, 'x');
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    WritesInBackground mode(queued);

    // A write too large to gather fails at once inline; queued, it is
    // accepted and its refusal fails the wait for the writes.
    zem_file *out = zem_open_write((dir / "full").c_str(), "binary");
    ASSERT_NE(out, nullptr);
    zem_set_error(ZEM_ERR_NONE);
    const int64_t written = zem_write_bytes(big.data(), static_cast<int64_t>(big.size()), out);
    if (queued) {
      EXPECT_EQ(written, static_cast<int64_t>(big.size()));
      EXPECT_FALSE(zem_wait_for_writes(out));
    } else {
      EXPECT_EQ(written, -1);
      EXPECT_TRUE(zem_wait_for_writes(out));  // nothing left to fail
    }
    EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
    EXPECT_EQ(error_text(), full_device);
    // Told once: the close has nothing more to fail.
    out->kind = ZEM_KIND_UNKNOWN;
    EXPECT_TRUE(zem_close_handle_unwritten(out));

    // Small writes are gathered: the close that writes them out fails.
    out = zem_open_write((dir / "full").c_str(), "binary");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(zem_write_bytes("data", 4, out), 4);
    EXPECT_TRUE(zem_wait_for_writes(out));
    out->kind = ZEM_KIND_UNKNOWN;
    zem_set_error(ZEM_ERR_NONE);
    EXPECT_FALSE(zem_close_handle_unwritten(out));
    EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
    EXPECT_EQ(error_text(), full_device);
  }
}

// Queued, a refusal that is known fails the file's next write, as a write
// made at once would have failed.
TEST(ZemCacheWrites, AKnownRefusalFailsTheNextWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testkit::TempDir dir;
  fs::create_symlink("/dev/full", dir / "full");
  WritesInBackground on(true);
  zem_file *out = zem_open_write((dir / "full").c_str(), "binary");
  ASSERT_NE(out, nullptr);
  // Enough blocks for the writer to start without being waited for.
  const std::string big(background_writer::kBlockSize * background_writer::kStartBatch, 'x');
  ASSERT_EQ(zem_write_bytes(big.data(), static_cast<int64_t>(big.size()), out), static_cast<int64_t>(big.size()));
  while (!background_writer::shared().refused()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_write_bytes("more", 4, out), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  EXPECT_EQ(error_text(), std::string(std::strerror(ENOSPC)));
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// An output replaces the file of its name by removing it, the background
// writer closing it last: another name of the old file keeps it whole, and
// no descriptor of it stays open.
TEST(ZemCacheWrites, AReplacedOutputIsRemovedNotOverwritten) {
  testkit::TempDir dir;
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    WritesInBackground mode(queued);
    const fs::path name = dir / "out", other_name = dir / "old";
    fs::remove(other_name);
    testkit::write_file(name, "old contents");
    fs::create_hard_link(name, other_name);
    const size_t descriptors = open_descriptors();
    zem_file *out = zem_open_write(name.c_str(), "binary");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(zem_write_bytes("new", 3, out), 3);
    out->kind = ZEM_KIND_UNKNOWN;
    EXPECT_TRUE(zem_close_handle_unwritten(out));
    if (queued) EXPECT_EQ(background_writer::shared().settle(), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(testkit::read_file(name), "new");
    EXPECT_EQ(testkit::read_file(other_name), "old contents");
  }
}

// The writer itself: writes are made in the order queued (more of them than
// the queue holds at once), and a refusal is told by one settle only.
TEST(BackgroundWriter, WritesInOrderAndTellsARefusalOnce) {
  testkit::TempDir dir;
  FILE *file = std::fopen((dir / "f").c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  background_writer writer;
  std::string expected(1000, '\0');
  for (int i = 0; i < 600; ++i) {
    background_writer::block_ptr block = writer.take_block();
    const uint64_t at = (i % 7) * 130;
    std::memset(block->bytes, 'a' + i % 26, 200);
    writer.submit(file, std::move(block), 200, at);
    expected.replace(at, 200, std::string(200, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(writer.settle(), 0);
  std::fclose(file);
  expected.resize(6 * 130 + 200);
  EXPECT_EQ(testkit::read_file(dir / "f"), expected);

  if (!fs::exists("/dev/full")) return;
  FILE *full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  for (int i = 0; i < 3; ++i) writer.submit(full, writer.take_block(), 10, 0);
  EXPECT_EQ(writer.settle(), ENOSPC);
  EXPECT_FALSE(writer.refused());
  EXPECT_EQ(writer.settle(), 0);
  std::fclose(full);
}

}  // namespace
