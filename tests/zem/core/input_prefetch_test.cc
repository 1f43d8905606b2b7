// Inputs looked at ahead on workers, and mapped: a read is served from the
// mapping a worker made only when it is of the very file the handle opened;
// anything else maps the file as it is now.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/work_pool.h"
#include "testkit.h"
#include "zem/core/input_prefetch.h"
#include "zem/core/zemio.h"
#include "zem_fixtures.h"

namespace fs = std::filesystem;

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

// Makes contents that differ by seed and by place. The i * 7 term alone would repeat every 256
// bytes; i / 251 shifts it, so byte 256 is seed + 1 where byte 0 is seed, and a read from the
// wrong offset shows up.
std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

// The plan used for reading ahead: one range covering the file from its start to its end.
std::vector<zem_byte_range> whole_file(const zem_prefetch_source &file) { return {{0, file.file_size()}}; }

// Opens the path afresh, so the result describes the file the name leads to now, which may no
// longer be the one a handle has open.
host_file_identity identity_of(const fs::path &file) {
  const int descriptor = host_open_descriptor_for_reading(file.c_str());
  const auto identity = host_regular_file_identity(descriptor);
  host_close_descriptor(descriptor);
  return identity.value();
}

// Seeks and reads through the handle, so the bytes come by the same path as ordinary input,
// reopening the file first if the cache has closed it.
std::string read_through_cache(zem_file *handle, int64_t at, int64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  EXPECT_EQ(zem_set_position(handle, at, 0), 0);
  EXPECT_EQ(zem_read_bytes(bytes.data(), count, handle), count);
  return bytes;
}

// Puts other contents in the file's place: a new file renamed over it.
void replace_file(const fs::path &file, const std::string &contents) {
  // The fresh file sits beside the old one, so the rename stays within one file system and swaps
  // the name in a single step. The old file is left unwritten, and a mapping of it keeps its
  // bytes.
  const fs::path fresh = file.string() + ".new";
  testkit::write_file(fresh, contents);
  fs::rename(fresh, file);
}

class InputPrefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in the setup also keeps the test body from running.
    if (work_pool::shared().workers() == 0) GTEST_SKIP() << "nothing is read ahead without workers";
  }
  // Runs before dir_ is destroyed, so reading ahead is stopped before the test's files are
  // removed, and nothing is carried over to the next test.
  void TearDown() override { zem_prefetch_stop(); }

  // Starts reading the files ahead and gives the workers time to finish.
  static void read_ahead(const std::vector<fs::path> &files) {
    std::vector<std::string> names;
    for (const fs::path &f : files) names.push_back(f.string());
    zem_prefetch_inputs(names, whole_file);
    // Tests that change a file afterwards depend on this pause: a file first read after its change
    // would already match, and the stale case would not be reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  testkit::TempDir dir_;
};

}  // namespace

// A step after the look (the digest) reads the mapping; with none, the
// file.
TEST(PrefetchedFile, SourceReadsTheMappingWithoutTheFile) {
  testkit::TempDir dir;
  const std::string contents = pattern(3000, 5);
  testkit::write_file(dir / "f", contents);
  const int descriptor = host_open_descriptor_for_reading((dir / "f").c_str());
  auto file = zem_prefetched_file::read(descriptor, [](const zem_prefetch_source &) {
    // The plan names bytes 200 to 299 alone; the read at 1000 below lies outside them and still
    // has to succeed from the mapping.
    return std::vector<zem_byte_range>{{200, 100}};
  });
  ASSERT_NE(file, nullptr);
  std::string out(50, '#');
  // With -1 for the descriptor there is no file to fall back on, so a successful read proves that
  // the mapping supplied the bytes.
  const zem_prefetch_source mapped_only(-1, contents.size(), file.get());
  EXPECT_TRUE(mapped_only.read(out.data(), 50, 1000));
  EXPECT_EQ(out, contents.substr(1000, 50));
  // 2990 + 50 is 3040, past the 3000 bytes of the file; a read that cannot be met in full fails.
  EXPECT_FALSE(mapped_only.read(out.data(), 50, 2990));
  const zem_prefetch_source file_only(descriptor, contents.size());
  EXPECT_TRUE(file_only.read(out.data(), 50, 220));
  EXPECT_EQ(out, contents.substr(220, 50));
  EXPECT_FALSE(file_only.read(out.data(), 50, 2990));
  host_close_descriptor(descriptor);
}

// Whatever ranges the plan chose, every byte of the file can be copied, and
// nothing past its end.
TEST(PrefetchedFile, CopiesWhatTheFileHolds) {
  testkit::TempDir dir;
  const std::string contents = pattern(4000, 3);
  testkit::write_file(dir / "f", contents);
  const int descriptor = host_open_descriptor_for_reading((dir / "f").c_str());
  auto file = zem_prefetched_file::read(descriptor, [](const zem_prefetch_source &) {
    // The second range runs to 4090 in a file of 4000 bytes, so a plan may reach past the end
    // without spoiling the mapping.
    return std::vector<zem_byte_range>{{160, 40}, {3990, 100}};
  });
  // Closed before anything is copied, which shows that the mapping does not need the descriptor
  // once it is made.
  host_close_descriptor(descriptor);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->identity(), identity_of(dir / "f"));
  // The cases sit around the end at 4000: 3990 + 10 just fits, 3995 + 10 does not, and zero bytes
  // at 4000 are allowed. UINT64_MAX + 2 wraps to 1, so a check on the plain sum would let that one
  // through.
  struct Case {
    uint64_t at;
    int64_t count;
    bool held;
  } cases[] = {
      {0, 4000, true}, {160, 40, true}, {500, 4, true},    {3990, 10, true},
      {3995, 10, false}, {4000, 1, false}, {4000, 0, true}, {UINT64_MAX, 2, false},
  };
  for (const Case &c : cases) {
    std::string out(static_cast<size_t>(c.count), '#');
    EXPECT_EQ(file->copy(c.at, out.data(), c.count), c.held) << c.at << "+" << c.count;
    if (c.count != 0) {
      // A refused copy writes nothing, not even the part that lies inside the file, so the buffer
      // keeps its filler.
      EXPECT_EQ(out, c.held ? contents.substr(c.at, c.count) : std::string(c.count, '#')) << c.at;
    }
  }
}

// An input the main thread opens with nothing read ahead is mapped all the
// same, and asked for its status, gives the one it was opened with.
TEST(PrefetchedFile, AnInputOpenedWithoutReadAheadIsMapped) {
  testkit::TempDir dir;
  const std::string contents = pattern(9000, 4);
  testkit::write_file(dir / "f", contents);
  Handle handle(zem_open_read((dir / "f").c_str(), "binary"));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle->prefetched, nullptr);
  EXPECT_EQ(handle->prefetched->identity(), identity_of(dir / "f"));
  EXPECT_EQ(read_through_cache(handle.get(), 100, 8900), contents.substr(100));
  struct stat status;
  ASSERT_EQ(zem_stat(handle.get(), &status), 0);
  EXPECT_EQ(status.st_size, 9000);
  EXPECT_EQ(host_identity_of(status), identity_of(dir / "f"));
}

TEST(PrefetchedFile, NothingOfADirectoryOrOfAFileWithoutAPlan) {
  testkit::TempDir dir;
  testkit::write_file(dir / "f", "some bytes");
  const int file = host_open_descriptor_for_reading((dir / "f").c_str());
  // An empty plan means the file is not wanted, and null is returned although the file has bytes
  // to map.
  EXPECT_EQ(zem_prefetched_file::read(file, [](const zem_prefetch_source &) { return std::vector<zem_byte_range>{}; }),
            nullptr);
  host_close_descriptor(file);
  // A directory can be opened for reading, so it has to be turned away by what it is; the plan is
  // not empty here and cannot be the reason.
  const int folder = host_open_descriptor_for_reading(dir.path().c_str());
  EXPECT_EQ(zem_prefetched_file::read(folder, whole_file), nullptr);
  host_close_descriptor(folder);
}

TEST_F(InputPrefetch, TakenOnceAndOnlyForTheSameFile) {
  const fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  testkit::write_file(a, pattern(3000, 1));
  testkit::write_file(b, pattern(5000, 2));
  testkit::write_file(c, pattern(7000, 3));
  read_ahead({a, b, c});
  // The identity is right but the path was never read ahead, so both have to match.
  EXPECT_EQ(zem_prefetch_take((dir_ / "unnamed").c_str(), identity_of(a)), nullptr);
  auto taken = zem_prefetch_take(a.c_str(), identity_of(a));
  ASSERT_NE(taken, nullptr);
  std::string bytes(3000, '\0');
  ASSERT_TRUE(taken->copy(0, bytes.data(), 3000));
  EXPECT_EQ(bytes, pattern(3000, 1));
  // Taking hands the mapping over to the caller, and a second request for the same path finds
  // nothing.
  EXPECT_EQ(zem_prefetch_take(a.c_str(), identity_of(a)), nullptr) << "taken twice";
  host_file_identity changed = identity_of(b);
  // One nanosecond in the modification time is enough to make the bytes count as stale.
  changed.modified_nanoseconds += 1;
  EXPECT_EQ(zem_prefetch_take(b.c_str(), changed), nullptr) << "identity differs";
  // The refusals above concern their own paths and leave other files waiting to be taken.
  EXPECT_NE(zem_prefetch_take(c.c_str(), identity_of(c)), nullptr);
}

TEST_F(InputPrefetch, AFileChangedAfterItWasReadAheadIsReadAsItIsNow) {
  const fs::path renamed = dir_ / "renamed", rewritten = dir_ / "rewritten";
  testkit::write_file(renamed, pattern(6000, 1));
  testkit::write_file(rewritten, pattern(6000, 2));
  read_ahead({renamed, rewritten});
  // Both files keep their size of 6000, so the size cannot give the change away. This one becomes
  // a different file under the old name, while the next stays the same file with a newer
  // modification time.
  replace_file(renamed, pattern(6000, 9));
  testkit::write_file(rewritten, pattern(6000, 8));  // the same file, its contents changed
  for (const auto &[file, seed] : {std::pair{renamed, 9}, std::pair{rewritten, 8}}) {
    Handle handle(zem_open_read(file.c_str(), "binary"));
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->prefetched, nullptr) << file;
    EXPECT_EQ(handle->prefetched->identity(), identity_of(file)) << "mapped as it is now";
    EXPECT_EQ(read_through_cache(handle.get(), 0, 6000), pattern(6000, static_cast<char>(seed))) << file;
  }
}

TEST_F(InputPrefetch, ReopenedFileUsesTheBytesReadAheadOnlyWhileItIsTheSame) {
  const fs::path kept = dir_ / "kept", replaced = dir_ / "replaced", other = dir_ / "other";
  testkit::write_file(kept, pattern(5000, 1));
  testkit::write_file(replaced, pattern(5000, 2));
  testkit::write_file(other, pattern(100, 3));
  read_ahead({kept, replaced});
  const unsigned saved_limit = zem_cache_limit;
  // With room for one open file, opening or reading through one handle closes the other's, so the
  // alternating reads below reopen a file each time.
  zem_cache_limit = 1;
  Handle first(zem_open_read(kept.c_str(), "binary"));
  Handle second(zem_open_read(replaced.c_str(), "binary"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->prefetched, nullptr);
  EXPECT_NE(second->prefetched, nullptr);
  // A table used where the mapping holds it, as string tables are.
  const uint8_t *window = zem_mapped_bytes(second.get(), 1000, 3000);
  ASSERT_NE(window, nullptr);
  // Each handle's read reopens its file, the cache holding one at a time.
  replace_file(replaced, pattern(5000, 7));
  // In the first round the second handle meets the replaced file and maps it anew; the second
  // round shows that both handles keep giving the right bytes through further reopening.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_through_cache(first.get(), 1000, 3000), pattern(5000, 1).substr(1000, 3000));
    EXPECT_EQ(read_through_cache(second.get(), 1000, 3000), pattern(5000, 7).substr(1000, 3000));
  }
  ASSERT_NE(first->prefetched, nullptr);
  ASSERT_NE(second->prefetched, nullptr);
  EXPECT_EQ(second->prefetched->identity(), identity_of(replaced)) << "mapped again as it is now";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(window), 3000), pattern(5000, 2).substr(1000, 3000))
      << "what was taken from the old mapping stays readable";
  // 4000 + 1001 is 5001, one byte more than the file holds, and no shorter window is given
  // instead.
  EXPECT_EQ(zem_mapped_bytes(second.get(), 4000, 1001), nullptr) << "past the end";
  // The limit is shared by the process, so later tests need the old value back.
  zem_cache_limit = saved_limit;
}

TEST_F(InputPrefetch, ReadingGoesOnAsFilesAreTakenPastTheBoundOfFilesAhead) {
  // More files than the workers may hold untaken.
  std::vector<fs::path> files;
  // Different seeds give neighbouring files different contents, and each is small enough for 300
  // of them to be read quickly.
  for (int i = 0; i < 300; ++i) {
    files.push_back(dir_ / ("f" + std::to_string(i)));
    testkit::write_file(files.back(), pattern(4096, static_cast<char>(i)));
  }
  read_ahead(files);
  for (const fs::path &f : files) {
    // Each file taken makes room for another, and the pause lets the workers use it. If reading
    // stopped for good at the bound, the takes of later files would return null.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(zem_prefetch_take(f.c_str(), identity_of(f)), nullptr) << f;
  }
}
