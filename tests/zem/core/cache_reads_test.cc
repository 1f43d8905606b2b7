// Reading files through the open-file cache: reads, seeks and positions
// must behave as on one stream per file, across evictions and reopenings.
// Archive members share their archive's stream, so a member is read only
// right after a seek to where it wants to read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/member.h"
#include "zem/core/zemio.h"

namespace {

struct Reader {
  zem_file *handle;
  std::string contents;  // what the handle reads
  uint64_t position = 0;
};

}  // namespace

TEST(ZemCacheReads, ReadsAndSeeksMatchTheFilesAcrossEvictions) {
  testkit::TempDir dir;
  std::mt19937 random(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(random());
    return s;
  };
  // Twelve files for a cache of ten, and two members of an archive.
  std::vector<Reader> readers;
  for (int i = 0; i < 12; ++i) {
    const std::string name = (dir / "f").string() + std::to_string(i);
    const std::string data = bytes(3000 + 700 * i);
    testkit::write_file(name, data);
    zem_file *h = zem_open_read(name.c_str(), "binary");
    ASSERT_NE(h, nullptr);
    readers.push_back({h, data});
  }
  const std::string archive_data = bytes(12000);
  testkit::write_file(dir / "lib.a", archive_data);
  zem_file *archive = zem_open_read((dir / "lib.a").c_str(), "binary");
  ASSERT_NE(archive, nullptr);
  std::vector<zem_file *> members;
  for (uint64_t origin : {100u, 5000u}) {
    zem_file *m = _zem_new_member_handle(archive);
    ASSERT_NE(m, nullptr);
    m->origin = origin;
    m->member_header = static_cast<zem_member_data *>(calloc(1, sizeof(zem_member_data)));
    m->member_header->parsed_size = 6000;
    members.push_back(m);
    readers.push_back({m, archive_data.substr(origin, 6000)});
  }

  for (int step = 0; step < 4000; ++step) {
    const size_t which = random() % readers.size();
    Reader &r = readers[which];
    SCOPED_TRACE(testing::Message() << "step " << step << " on reader " << which);
    const uint64_t size = r.contents.size();
    switch (random() % 3) {
      case 0: {  // absolute seek, sometimes past the end
        const uint64_t to = random() % (size + 20);
        ASSERT_EQ(zem_set_position(r.handle, static_cast<int64_t>(to), 0), 0);
        r.position = to;
        break;
      }
      case 1: {  // relative seek
        const int64_t by = static_cast<int64_t>(random() % 200) - 100;
        if (r.handle->member_header != nullptr || static_cast<int64_t>(r.position) + by < 0) break;
        ASSERT_EQ(zem_set_position(r.handle, by, 1), 0);
        r.position += by;
        break;
      }
      default: {
        if (r.handle->member_header != nullptr) {
          ASSERT_EQ(zem_set_position(r.handle, static_cast<int64_t>(r.position), 0), 0);
        }
        // Mostly small reads, some large ones that overlap what the small
        // ones brought in at either end.
        const uint64_t want = random() % 4 == 0 ? random() % 6000 : random() % 300;
        std::string out(want, '\0');
        const int64_t got = zem_read_bytes(out.data(), static_cast<int64_t>(want), r.handle);
        const uint64_t expected = r.position >= size ? 0 : std::min(want, size - r.position);
        ASSERT_EQ(got, static_cast<int64_t>(expected));
        if (expected != 0) {
          EXPECT_EQ(out.substr(0, expected), r.contents.substr(r.position, expected));
        }
        r.position += expected;
        EXPECT_EQ(zem_tell_position(r.handle), static_cast<int64_t>(r.position));
      }
    }
  }
  EXPECT_EQ(zem_cache_open_files(), 10u);
  for (zem_file *m : members) EXPECT_TRUE(zem_close_handle(m));
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(zem_close_handle(readers[i].handle));
  EXPECT_TRUE(zem_close_handle(archive));
  EXPECT_EQ(zem_cache_open_files(), 0u);
}

// Outputs are written through write-only streams; reading one back reopens
// it for update at the same place, and neither that nor an eviction loses
// what was written.
TEST(ZemCacheReads, OutputsReadBackKeepWhatWasWritten) {
  testkit::TempDir dir;
  const std::string name = (dir / "out").string();
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(zem_write_bytes("0123456789", 10, out), 10);
  ASSERT_EQ(zem_set_position(out, 20, 0), 0);
  ASSERT_EQ(zem_write_bytes("abc", 3, out), 3);

  char back[4] = {};
  ASSERT_EQ(zem_set_position(out, 2, 0), 0);
  ASSERT_EQ(zem_read_bytes(back, 3, out), 3);
  EXPECT_EQ(std::string(back, 3), "234");
  ASSERT_EQ(zem_set_position(out, 5, 0), 0);
  ASSERT_EQ(zem_write_bytes("Z", 1, out), 1);

  std::vector<zem_file *> others;
  for (int i = 0; i < 10; ++i) {
    const std::string other = (dir / "in").string() + std::to_string(i);
    testkit::write_file(other, "x");
    others.push_back(zem_open_read(other.c_str(), "binary"));
  }
  ASSERT_EQ(out->stream, nullptr);  // evicted
  ASSERT_EQ(zem_set_position(out, 6, 0), 0);
  ASSERT_EQ(zem_write_bytes("XY", 2, out), 2);
  ASSERT_EQ(zem_set_position(out, 0, 0), 0);
  char all[10];
  ASSERT_EQ(zem_read_bytes(all, 10, out), 10);
  EXPECT_EQ(std::string(all, 10), "01234ZXY89");
  ASSERT_EQ(zem_set_position(out, 23, 0), 0);
  ASSERT_EQ(zem_write_bytes("def", 3, out), 3);

  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
  for (zem_file *h : others) EXPECT_TRUE(zem_close_handle(h));
  EXPECT_EQ(testkit::read_file(name), std::string("01234ZXY89") + std::string(10, '\0') + "abcdef");
}

// A small read brings a window of the file into memory; a large read that
// overlaps it at either end, or that runs past the end of the file, takes
// the right bytes from memory and the file.
TEST(ZemCacheReads, LargeReadsOverlappingTheLastSmallReadMatchTheFile) {
  testkit::TempDir dir;
  std::mt19937 random(5);
  std::string data(20000, '\0');
  for (char &c : data) c = static_cast<char>(random());
  testkit::write_file(dir / "f", data);
  zem_file *h = zem_open_read((dir / "f").c_str(), "binary");
  ASSERT_NE(h, nullptr);
  struct Case {
    uint64_t small_at, large_at, large_count;
  };
  const Case cases[] = {
      {1000, 1000, 3000},    // within the window
      {1000, 1500, 8000},    // head from the window, the rest from the file
      {9000, 6000, 5000},    // tail from the window
      {9000, 6000, 9000},    // window in the middle
      {18500, 18000, 1500},  // window short at the end of the file
      {18500, 18600, 3000},  // a read past the end from a short window
      {4000, 12000, 2000},   // no overlap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "small read at " << c.small_at << ", large at "
                                    << c.large_at << " for " << c.large_count);
    char small[16];
    ASSERT_EQ(zem_set_position(h, static_cast<int64_t>(c.small_at), 0), 0);
    ASSERT_EQ(zem_read_bytes(small, sizeof small, h), 16);
    ASSERT_EQ(zem_set_position(h, static_cast<int64_t>(c.large_at), 0), 0);
    std::string out(c.large_count, '\0');
    const uint64_t expected = std::min<uint64_t>(c.large_count, data.size() - c.large_at);
    ASSERT_EQ(zem_read_bytes(out.data(), static_cast<int64_t>(c.large_count), h),
              static_cast<int64_t>(expected));
    EXPECT_EQ(out.substr(0, expected), data.substr(c.large_at, expected));
    EXPECT_EQ(zem_tell_position(h), static_cast<int64_t>(c.large_at + expected));
  }
  EXPECT_TRUE(zem_close_handle(h));
}

// A worker reads the pages of an archive in ahead of the reads of its
// members. An archive rewritten shorter in place, while its handle is open
// or once it is closed, stops that reading at its new end: it never ends
// the process.
TEST(ZemCacheReads, AnArchiveRewrittenShorterWhileItsPagesAreReadInIsNoFault) {
  constexpr uint64_t kSize = uint64_t{64} << 20;
  testkit::TempDir dir;
  const std::filesystem::path name = dir / "big.a";
  for (const bool closed_first : {true, false, true, false}) {
    testkit::write_file(name, "!<arch>\n");
    std::filesystem::resize_file(name, kSize);  // sparse
    zem_file *h = zem_open_read(name.c_str(), "elf32-powerpc");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(zem_identify_format(h, ZEM_KIND_ARCHIVE));  // of no members
    for (uint64_t at = 0; at < kSize; at += kSize / 8) zem_cache_read_pages_ahead(h, at, kSize / 8);
    if (closed_first) {
      EXPECT_TRUE(zem_close_handle(h));
    }
    std::filesystem::resize_file(name, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!closed_first) {
      EXPECT_TRUE(zem_close_handle(h));
    }
  }
}
