/*
 * Drives handles over three kinds of backing: a growable memory buffer, functions supplied by the
 * caller, and files held in a cache of open streams. The usual path is to set a position, read or
 * write there, then compare the returned count, the position and the bytes with values worked out
 * by hand. The current error is state shared by all handles, so several tests reset it before the
 * call whose outcome they check. The cache's count of open files is shared as well, so a cache
 * test has to close what it opened before its teardown runs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/member.h"
#include "zem_fixtures.h"

namespace fs = std::filesystem;

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

// The cast is unchecked, so the handle must come from the memory output helper. For a handle on a
// cached file the same field holds a stdio stream or null.
zem_memory_buffer *buffer_of(zem_file *handle) {
  return static_cast<zem_memory_buffer *>(handle->stream);
}

TEST(ZemMemoryIo, SeekingPastTheEndOfAnOutputGrowsWithZeros) {
  Handle handle(zemtest::memory_output());
  // A last argument of 0 counts from the start. The buffer is empty, so this leaves a gap of 300
  // bytes, and the one byte written next ends it at 301.
  ASSERT_EQ(zem_set_position(handle.get(), 300, 0), 0);
  ASSERT_EQ(zem_write_bytes("z", 1, handle.get()), 1);
  zem_memory_buffer *buffer = buffer_of(handle.get());
  EXPECT_EQ(buffer->size, 301u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(buffer->data[i], 0) << i;
  EXPECT_EQ(buffer->data[300], 'z');
  EXPECT_EQ(zem_tell_position(handle.get()), 301);
  struct stat status;
  ASSERT_EQ(zem_stat(handle.get(), &status), 0);
  EXPECT_EQ(status.st_size, 301);
  EXPECT_EQ(zem_file_size(handle.get()), 301);
}

TEST(ZemMemoryIo, ReadOnlyBufferRefusesToSeekPastItsEnd) {
  Handle handle(zemtest::memory_output());
  ASSERT_EQ(zem_write_bytes("0123456789", 10, handle.get()), 10);
  // Turning the same handle into a reader reuses the ten bytes just written as input. Its position
  // is still 10, the end of the data.
  handle->direction = ZEM_DIR_READ;
  zem_set_error(ZEM_ERR_NONE);
  // For a reader, 50 is past the 10 bytes held and there is nothing to grow, so the seek fails
  // with a truncation error where the writer above would have added zeros.
  EXPECT_NE(zem_set_position(handle.get(), 50, 0), 0);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);
  EXPECT_EQ(handle->position, 10u);

  ASSERT_EQ(zem_set_position(handle.get(), 6, 0), 0);
  char out[8] = {};
  zem_set_error(ZEM_ERR_NONE);
  // Only 10 - 6 = 4 bytes remain. A short read returns what it got and also sets the truncation
  // error, so the count and the error have to be looked at together.
  EXPECT_EQ(zem_read_bytes(out, 8, handle.get()), 4);
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);
  EXPECT_EQ(zem_read_bytes(out, 8, handle.get()), 0);
  // A last argument of 1 counts from the current position: 10 - 20 is -10, before the start, and
  // the seek is refused.
  EXPECT_NE(zem_set_position(handle.get(), -20, 1), 0);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);  // EINVAL
}

TEST(ZemMemoryIo, AWriteThatCannotGrowKeepsTheDataAndReportsExhaustion) {
  Handle handle(zemtest::memory_output());
  ASSERT_EQ(zem_write_bytes("kept", 4, handle.get()), 4);
  zem_memory_buffer *buffer = buffer_of(handle.get());
  // Kept to show afterwards that the failed write left the original block in place.
  uint8_t *data = buffer->data;
  // A position whose end passes what a buffer can hold.
  handle->position = 0xFFFFFFF0u;
  zem_set_error(ZEM_ERR_NONE);
  // 0xFFFFFFF0 + 19 is 0x100000003, beyond 32 bits. A sum cut to 32 bits would be 3, which looks
  // as if it fits within the 4 bytes held, so the check for room has to be made in a wider type.
  EXPECT_LT(zem_write_bytes("0123456789abcdefXYZ", 19, handle.get()), 19);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  EXPECT_STREQ(zem_error_text(zem_current_error()), "Memory exhausted");
  EXPECT_EQ(buffer->size, 4u);
  EXPECT_EQ(buffer->data, data);
  EXPECT_EQ(memcmp(buffer->data, "kept", 4), 0);
  // Seeking there for writing fails the same way and also keeps the data.
  handle->position = 4;
  // The shift needs the 64-bit operand, since 1 << 33 does not fit a plain int. The target offset
  // is 8589934592.
  EXPECT_NE(zem_set_position(handle.get(), int64_t{1} << 33, 0), 0);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  EXPECT_EQ(buffer->size, 4u);
  EXPECT_EQ(memcmp(buffer->data, "kept", 4), 0);
}

// State behind the caller's functions: the bytes to serve and a count of how often the close
// function ran. It lives on the test's stack and must outlive the handle.
struct CallbackFile {
  std::string data;
  int closes = 0;
};

TEST(ZemCallbackIo, ReadsThroughTheCallersFunctions) {
  CallbackFile file{"callback contents", 0};
  // The open function returns its argument, so the address of file becomes the stream that the
  // read, close and stat functions receive and cast back.
  zem_file *handle = zem_open_with_callbacks(
      "cb", "binary", [](zem_file *, void *arg) { return arg; }, &file,
      [](zem_file *, void *stream, void *buffer, int64_t count, int64_t position) -> int64_t {
        const std::string &data = static_cast<CallbackFile *>(stream)->data;
        // Without this early return, a position past the end would make the remaining length
        // negative, and the cast to size_t would turn it into a huge copy. At position 9 of 17, a
        // request for 8 gives min(8, 8) = 8.
        if (position >= static_cast<int64_t>(data.size())) return 0;
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data.size()) - position);
        memcpy(buffer, data.data() + position, static_cast<size_t>(n));
        return n;
      },
      [](zem_file *, void *stream) {
        ++static_cast<CallbackFile *>(stream)->closes;
        return 0;
      },
      [](zem_file *, void *stream, struct stat *status) {
        status->st_size = static_cast<off_t>(static_cast<CallbackFile *>(stream)->data.size());
        return 0;
      });
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->direction, ZEM_DIR_READ);
  char out[8];
  ASSERT_EQ(zem_set_position(handle, 9, 0), 0);
  // The handle keeps the position and passes it to the read function, which has no cursor of its
  // own. After this read it is 9 + 8 = 17, equal to the size that the stat function reports.
  EXPECT_EQ(zem_read_bytes(out, 8, handle), 8);
  EXPECT_EQ(std::string(out, 8), "contents");
  EXPECT_EQ(zem_tell_position(handle), 17);
  EXPECT_EQ(zem_file_size(handle), 17);
  // No write function was supplied and the handle is a reader, so the write fails with an error
  // instead of reaching the caller's data.
  EXPECT_LT(zem_write_bytes("x", 1, handle), 1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  // Mapping is refused for such a handle too, and the result is the map-failed marker, not null.
  EXPECT_EQ(zem_map_file_window(handle, nullptr, 1, 0, 0, 0, nullptr, nullptr), zem_map_failed);
  EXPECT_TRUE(zem_close_handle(handle));
  EXPECT_EQ(file.closes, 1);

  // A null from the open function makes the whole open fail. The other functions are null here, so
  // this path must not call them.
  EXPECT_EQ(zem_open_with_callbacks("cb", "binary", [](zem_file *, void *) -> void * { return nullptr; },
                                    nullptr, nullptr, nullptr, nullptr),
            nullptr);
}

class ZemCache : public testing::Test {
 protected:
  // A handle left open by a test fails here, in the test that leaked it, instead of upsetting the
  // exact counts a later test expects. The temporary directory is a member, so it is destroyed
  // after this check.
  void TearDown() override { EXPECT_EQ(zem_cache_open_files(), 0u); }
  testkit::TempDir dir_;
};

TEST_F(ZemCache, MemberReadsStopAtTheMembersEnd) {
  // Layout: 50 filler bytes, 100 member bytes at offsets 50 to 149, then 8 bytes of other data.
  // The tail matters, because a read that ran past the member would find real bytes to return.
  std::string archive_bytes(50, '-');
  for (int i = 0; i < 100; ++i) archive_bytes += static_cast<char>('a' + i % 26);
  archive_bytes += "trailing";
  testkit::write_file(dir_ / "lib.a", archive_bytes);
  zem_file *archive = zem_open_read((dir_ / "lib.a").c_str(), "binary");
  ASSERT_NE(archive, nullptr);
  zem_file *member = _zem_new_member_handle(archive);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->io_ops, &zem_cache_io_ops);
  EXPECT_EQ(member->stream, nullptr);  // the archive's stream serves it
  // The origin and size are filled in by hand, without parsing an archive header. Member positions
  // are relative to the origin, so position 95 is archive offset 145.
  member->origin = 50;
  member->member_header = static_cast<zem_member_data *>(calloc(1, sizeof(zem_member_data)));
  member->member_header->parsed_size = 100;

  char out[10];
  ASSERT_EQ(zem_set_position(member, 95, 0), 0);
  // Ten bytes are asked for, but 100 - 95 = 5 are left in the member, and the read is cut there
  // although the archive goes on.
  EXPECT_EQ(zem_read_bytes(out, 10, member), 5);
  EXPECT_EQ(std::string(out, 5), archive_bytes.substr(145, 5));
  zem_set_error(ZEM_ERR_NONE);
  // A read that starts exactly at the member's end gives 0 bytes and leaves the error untouched.
  EXPECT_EQ(zem_read_bytes(out, 10, member), 0);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NONE);
  EXPECT_EQ(zem_tell_position(member), 100);
  ASSERT_EQ(zem_set_position(member, 0, 0), 0);
  EXPECT_EQ(zem_read_bytes(out, 3, member), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  // The member goes first because its reads are served by the archive's stream.
  EXPECT_TRUE(zem_close_handle(member));
  EXPECT_TRUE(zem_close_handle(archive));
}

TEST_F(ZemCache, TheEleventhFileClosesTheLeastRecentlyUsed) {
  std::vector<zem_file *> handles;
  for (int i = 0; i < 11; ++i) {
    const std::string name = (dir_ / ("f" + std::to_string(i))).string();
    testkit::write_file(name, "file " + std::to_string(i) + " contents");
    handles.push_back(zem_open_read(name.c_str(), "binary"));
    ASSERT_NE(handles.back(), nullptr);
    // This read happens before the other files are opened, so it gives the first file a position
    // worth saving and still leaves it the least recently used.
    if (i == 0) {
      char skip[5];
      ASSERT_EQ(zem_read_bytes(skip, 5, handles[0]), 5);
    }
  }
  EXPECT_EQ(zem_cache_open_files(), 10u);
  EXPECT_EQ(handles[0]->stream, nullptr);  // evicted, position saved
  EXPECT_EQ(handles[0]->position, 5u);
  char out[8];
  // Reading an evicted handle reopens its file and resumes at offset 5, just after "file ". That
  // makes eleven open files again, so another one has to go.
  ASSERT_EQ(zem_read_bytes(out, 8, handles[0]), 8);
  EXPECT_EQ(std::string(out, 8), "0 conten");
  EXPECT_NE(handles[0]->stream, nullptr);
  EXPECT_EQ(handles[1]->stream, nullptr);  // now the least recently used
  EXPECT_EQ(zem_cache_open_files(), 10u);
  for (zem_file *h : handles) EXPECT_TRUE(zem_close_handle(h));
}

TEST_F(ZemCache, AnEvictedOutputIsReopenedWithoutLosingItsContents) {
  const std::string out_name = (dir_ / "out").string();
  zem_file *out = zem_open_write(out_name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(zem_write_bytes("first part|", 11, out), 11);
  std::vector<zem_file *> inputs;
  // The output and ten inputs make eleven files, one over the limit, and the output is the one
  // used longest ago.
  for (int i = 0; i < 10; ++i) {
    const std::string name = (dir_ / ("in" + std::to_string(i))).string();
    testkit::write_file(name, "x");
    inputs.push_back(zem_open_read(name.c_str(), "binary"));
  }
  EXPECT_EQ(out->stream, nullptr);
  // This write has to reopen the output without truncating it and continue at offset 11. Reopening
  // it the way it was first opened would lose the first part.
  ASSERT_EQ(zem_write_bytes("second part", 11, out), 11);
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
  for (zem_file *h : inputs) EXPECT_TRUE(zem_close_handle(h));
  EXPECT_EQ(testkit::read_file(out_name), "first part|second part");
}

TEST_F(ZemCache, AnOutputWrittenAtScatteredPlacesReadsBack) {
  const std::string name = (dir_ / "out").string();
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  // Pieces out of order, with gaps that must read as zeros, and one
  // overwritten in place.
  const std::vector<std::pair<int64_t, std::string>> pieces = {
      {300000, "tail"}, {10, "head"}, {(1 << 16) - 3, "straddles"}, {12, "XY"}};
  // An in-memory model of the file: 300000 + 4 bytes for "tail", zero where nothing is written.
  // The same pieces are applied to it and to the handle.
  std::string expected(300004, '\0');
  for (const auto &[at, bytes] : pieces) {
    ASSERT_EQ(zem_set_position(out, at, 0), 0);
    ASSERT_EQ(zem_write_bytes(bytes.data(), static_cast<int64_t>(bytes.size()), out),
              static_cast<int64_t>(bytes.size()));
    expected.replace(static_cast<size_t>(at), bytes.size(), bytes);
  }
  EXPECT_EQ(zem_file_size(out), 300004);
  char back[12];
  // Offsets 8 to 19 hold two zeros, "heXY" and six zeros. The later write at 12 replaced the last
  // two letters of "head".
  ASSERT_EQ(zem_set_position(out, 8, 0), 0);
  ASSERT_EQ(zem_read_bytes(back, 12, out), 12);
  EXPECT_EQ(std::string(back, 12), expected.substr(8, 12));
  // "straddles" covers offsets 65533 to 65541, on both sides of 65536. Reading 12 bytes from 65531
  // takes in the nine letters with two zeros before and one after.
  ASSERT_EQ(zem_set_position(out, (1 << 16) - 5, 0), 0);
  ASSERT_EQ(zem_read_bytes(back, 12, out), 12);
  EXPECT_EQ(std::string(back, 12), expected.substr((1 << 16) - 5, 12));
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
  EXPECT_EQ(testkit::read_file(name), expected);
}

TEST_F(ZemCache, GatheredWritesAreSeenByReadsSizesAndOtherWrites) {
  const std::string name = (dir_ / "out").string();
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(zem_write_bytes("0123456789", 10, out), 10);
  EXPECT_EQ(zem_file_size(out), 100);  // gathered bytes count
  ASSERT_EQ(zem_set_position(out, 5, 0), 0);
  // Offsets 5 and 6 lie inside the bytes already gathered, so a read from 4 must give "4ab7": old,
  // new, new, old.
  ASSERT_EQ(zem_write_bytes("ab", 2, out), 2);  // not where the gathered ones end
  char back[4];
  ASSERT_EQ(zem_set_position(out, 4, 0), 0);
  ASSERT_EQ(zem_read_bytes(back, 4, out), 4);
  EXPECT_EQ(std::string(back, 4), "4ab7");
  // Another file's write sends them out too.
  zem_file *other = zem_open_write((dir_ / "other").c_str(), "binary");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zem_set_position(out, 98, 0), 0);
  ASSERT_EQ(zem_write_bytes("YZ", 2, out), 2);
  ASSERT_EQ(zem_write_bytes("o", 1, other), 1);
  // The file is read by name while the handle is still open, so this sees only what has left the
  // gather. The write to the other file must have pushed out "YZ" at 98.
  EXPECT_EQ(testkit::read_file(name).substr(96), "67YZ");
  for (zem_file *h : {out, other}) {
    h->kind = ZEM_KIND_UNKNOWN;
    EXPECT_TRUE(zem_close_handle_unwritten(h));
  }
  EXPECT_EQ(testkit::read_file(dir_ / "other"), "o");
}

// Writes to many places in turn (more places than the gather keeps runs
// for), runs that fill up, writes that straddle gathered runs and a large
// write over them: every byte ends where it was last written.
TEST_F(ZemCache, InterleavedWritesToManyPlacesEndUpInPlace) {
  const std::string name = (dir_ / "out").string();
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  // Thirty rounds of 3000 bytes are at most 90000 per place, less than the spacing of 100000, so
  // the regular writes of two places cannot overlap.
  constexpr int kPlaces = 40;
  constexpr int64_t kSpacing = 100000;
  std::string expected(kPlaces * kSpacing, '\0');
  // Writes through the handle and into the expected string together, so the string holds the last
  // bytes written at a place. A failed assertion here leaves the lambda, not the test.
  auto write_at = [&](int64_t at, const std::string &bytes) {
    ASSERT_EQ(zem_set_position(out, at, 0), 0);
    ASSERT_EQ(zem_write_bytes(bytes.data(), static_cast<int64_t>(bytes.size()), out),
              static_cast<int64_t>(bytes.size()));
    expected.replace(static_cast<size_t>(at), bytes.size(), bytes);
  };
  std::vector<int64_t> next(kPlaces);
  for (int p = 0; p < kPlaces; ++p) next[p] = p * kSpacing;
  for (int round = 0; round < 30; ++round) {
    // The step cycles through 1, 2 and 3, so places fill unevenly: place 0 takes part in 30
    // rounds, place 1 in 10 and place 3 in 20.
    for (int p = 0; p < kPlaces; p += 1 + (round % 3)) {
      // 3000 bytes a round: the runs of the first places fill up and go on.
      write_at(next[p], std::string(3000, static_cast<char>('a' + (p + round) % 26)));
      next[p] += 3000;
    }
  }
  // Straddling the end of one place's bytes and the start of the next.
  write_at(2 * kSpacing - 10, std::string(20, '#'));
  // Place 3 ends at 300000 + 20 * 3000 = 360000, so five bytes replace gathered ones and five
  // extend past them.
  write_at(next[3] - 5, std::string(10, '@'));
  // A write too large to gather over gathered bytes.
  write_at(5 * kSpacing + 100, std::string(70000, '%'));
  // This small write lands inside the large one and must win, whichever of them was gathered.
  write_at(5 * kSpacing + 200, "after");
  out->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(out));
  const std::string back = testkit::read_file(name);
  // The last place ends at 3900000 + 60000 = 3960000, and so does the file. The expected string is
  // 4000000 long and is cut to match.
  ASSERT_EQ(back.size(), static_cast<size_t>(*std::max_element(next.begin(), next.end())));
  // Compared as a bool so that a mismatch does not print two strings of almost four megabytes.
  EXPECT_TRUE(back == expected.substr(0, back.size()));
}

TEST_F(ZemCache, SmallReadsAfterAWriteSeeTheNewBytes) {
  const std::string name = (dir_ / "both").string();
  testkit::write_file(name, "0123456789");
  const int fd = open(name.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  zem_file *handle = zem_open_descriptor(name.c_str(), "binary", fd);
  ASSERT_NE(handle, nullptr);
  char out[4];
  ASSERT_EQ(zem_read_bytes(out, 4, handle), 4);  // fills the read window
  EXPECT_EQ(std::string(out, 4), "0123");
  // The write continues at offset 4, inside the range that the first read may have buffered. The
  // file becomes "0123ab6789", and stale buffered bytes would give "3456" below.
  ASSERT_EQ(zem_write_bytes("ab", 2, handle), 2);
  ASSERT_EQ(zem_set_position(handle, 3, 0), 0);
  ASSERT_EQ(zem_read_bytes(out, 4, handle), 4);
  EXPECT_EQ(std::string(out, 4), "3ab6");
  handle->kind = ZEM_KIND_UNKNOWN;
  EXPECT_TRUE(zem_close_handle_unwritten(handle));
}

TEST_F(ZemCache, OpeningAnOutputReplacesAnExistingFile) {
  const std::string name = (dir_ / "out").string();
  testkit::write_file(name, "old contents");
  struct stat before;
  ASSERT_EQ(stat(name.c_str(), &before), 0);
  zem_file *out = zem_open_write(name.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  struct stat during;
  // The size is taken while the handle is still open, which shows that the old contents go at the
  // open and not at the close.
  ASSERT_EQ(zem_stat(out, &during), 0);
  EXPECT_EQ(during.st_size, 0);
  EXPECT_TRUE(zem_close_handle_unwritten(out));
}

TEST_F(ZemCache, SameFileComparesFullSerialNumbers) {
  testkit::write_file(dir_ / "a", "a");
  testkit::write_file(dir_ / "b", "b");
  zem_file *a = zem_open_read((dir_ / "a").c_str(), "binary");
  zem_file *a2 = zem_open_read((dir_ / "a").c_str(), "binary");
  zem_file *b = zem_open_read((dir_ / "b").c_str(), "binary");
  struct stat sa, sa2, sb;
  ASSERT_EQ(zem_stat(a, &sa), 0);
  ASSERT_EQ(zem_stat(a2, &sa2), 0);
  ASSERT_EQ(zem_stat(b, &sb), 0);
  EXPECT_TRUE(zem_same_file(sa, sa2));
  EXPECT_FALSE(zem_same_file(sa, sb));
  // Serial numbers equal in their low 16 bits are still different files.
  struct stat far = sa;
  // The rest of the record, the device included, is copied from the first file, so the serial
  // number alone tells the two apart.
  far.st_ino = sa.st_ino + 0x10000;
  EXPECT_FALSE(zem_same_file(sa, far));
  for (zem_file *h : {a, a2, b}) EXPECT_TRUE(zem_close_handle(h));
}

TEST_F(ZemCache, StreamsAndDescriptorsAreNeverEvicted) {
  testkit::write_file(dir_ / "s", "stream");
  FILE *stream = fopen((dir_ / "s").c_str(), "rb");
  // The handle gets a ready stream and a name that is not the file's path, so the cache could not
  // open the file again by that name.
  zem_file *by_stream = zem_open_stream("s", "binary", stream);
  ASSERT_NE(by_stream, nullptr);
  EXPECT_FALSE(by_stream->reopenable);
  std::vector<zem_file *> others;
  // Twelve further files exceed the limit of ten while the stream is the least recently used,
  // which would make it the first to go if it could be reopened.
  for (int i = 0; i < 12; ++i) {
    const std::string name = (dir_ / ("o" + std::to_string(i))).string();
    testkit::write_file(name, "o");
    others.push_back(zem_open_read(name.c_str(), "binary"));
  }
  EXPECT_EQ(by_stream->stream, stream);
  char out[6];
  EXPECT_EQ(zem_read_bytes(out, 6, by_stream), 6);
  EXPECT_EQ(std::string(out, 6), "stream");
  // Closing the whole cache drops this stream too, unlike eviction. The handles outlive their
  // streams and still have to be closed one by one.
  EXPECT_TRUE(zem_cache_close_every_file());
  EXPECT_EQ(by_stream->stream, nullptr);
  for (zem_file *h : others) EXPECT_TRUE(zem_close_handle(h));
  EXPECT_TRUE(zem_close_handle(by_stream));
}

TEST_F(ZemCache, ShortReadsAreTruncationAndVanishedFilesAreReported) {
  const std::string name = (dir_ / "short").string();
  testkit::write_file(name, "12345");
  zem_file *handle = zem_open_read(name.c_str(), "binary");
  ASSERT_NE(handle, nullptr);
  char out[16];
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_read_bytes(out, 16, handle), 5);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);

  // Pushed out of the cache, then deleted: the reopen fails with a message
  // naming the file, and the read gives nothing.
  ASSERT_EQ(zem_set_position(handle, 1, 0), 0);
  std::vector<zem_file *> others;
  for (int i = 0; i < 10; ++i) {
    const std::string other = (dir_ / ("o" + std::to_string(i))).string();
    testkit::write_file(other, "o");
    others.push_back(zem_open_read(other.c_str(), "binary"));
  }
  ASSERT_EQ(handle->stream, nullptr);
  // The deletion must follow the eviction, since on POSIX systems a file that is still open stays
  // readable after its name is removed.
  std::remove(name.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(zem_read_bytes(out, 2, handle), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ZEM: reopening " + name + ": " + strerror(ENOENT) + "\n\n");
  EXPECT_EQ(zem_current_error(), ZEM_ERR_SYSTEM_CALL);
  // Closing succeeds even though the handle has no stream left and its file is gone.
  EXPECT_TRUE(zem_close_handle(handle));
  for (zem_file *h : others) EXPECT_TRUE(zem_close_handle(h));
}

TEST_F(ZemCache, FilesThatCannotBeReopenedStayOpenBeyondTheLimit) {
  std::vector<zem_file *> handles;
  for (int i = 0; i < 12; ++i) {
    const std::string name = (dir_ / ("d" + std::to_string(i))).string();
    testkit::write_file(name, "descriptor " + std::to_string(i));
    const int fd = open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    zem_file *handle = zem_open_descriptor(name.c_str(), "binary", fd);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->direction, ZEM_DIR_BOTH);
    EXPECT_FALSE(handle->reopenable);
    handles.push_back(handle);
  }
  // None of the twelve can be reopened, so there is nothing to evict and the count passes ten.
  // Refusing the open or closing a descriptor would lose access to a file.
  EXPECT_EQ(zem_cache_open_files(), 12u);
  char out[12];
  EXPECT_EQ(zem_read_bytes(out, 12, handles[0]), 12);
  EXPECT_EQ(std::string(out, 12), "descriptor 0");
  for (zem_file *h : handles) EXPECT_TRUE(zem_close_handle_unwritten(h));
}

}  // namespace
