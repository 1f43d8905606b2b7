#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/host.h"
#include "testkit.h"

TEST(HostFiles, PositionalReadsAndWritesLeaveTheStreamWhereItWas) {
  testkit::TempDir dir;
  const std::string name = (dir / "f").string();
  testkit::write_file(name, "0123456789");
  std::FILE *stream = std::fopen(name.c_str(), "r+b");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(host_write_at(stream, "ab", 2, 4), 2);
  char buffer[8] = {};
  EXPECT_EQ(host_read_at(stream, buffer, 8, 3), 7);  // short at the end of the file
  EXPECT_EQ(std::string(buffer, 7), "3ab6789");
  EXPECT_EQ(host_read_at(stream, buffer, 4, 20), 0);
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
  EXPECT_EQ(testkit::read_file(name), "0123ab6789");

  if (std::filesystem::exists("/dev/full")) {
    std::FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_EQ(host_write_at(full, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(full);
  }
}

TEST(HostFiles, TheOpenFileLimitIsKnown) { EXPECT_GT(host_open_file_limit(), 10u); }

// Growing the table of open files leaves no descriptor behind and replaces
// none that is open where it reaches.
TEST(HostFiles, PresizingTheFileTableOpensAndClosesNothing) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
  const int held = fcntl(pipe_ends[1], F_DUPFD, 299);
  ASSERT_GE(held, 299);
  host_presize_file_table(held + 1);
  // Still the pipe's end: what is written there comes out of the pipe.
  char byte = 'x';
  ASSERT_EQ(write(held, &byte, 1), 1);
  byte = 0;
  ASSERT_EQ(read(pipe_ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  host_presize_file_table(400);
  errno = 0;
  EXPECT_EQ(fcntl(399, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  host_presize_file_table(0);
  close(held);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(HostFiles, IdentityTellsAFileFromAnotherAndFromItsEarlierState) {
  testkit::TempDir dir;
  const std::string name = (dir / "f").string();
  testkit::write_file(name, "first");
  auto identity_now = [&] {
    const int descriptor = host_open_descriptor_for_reading(name.c_str());
    const auto identity = host_regular_file_identity(descriptor);
    host_close_descriptor(descriptor);
    return identity.value();
  };
  const host_file_identity first = identity_now();
  EXPECT_EQ(identity_now(), first) << "two descriptors of one file";
  EXPECT_EQ(first.size, 5);
  testkit::write_file(name, "first, longer");
  const host_file_identity rewritten = identity_now();
  EXPECT_NE(rewritten, first);
  EXPECT_EQ(rewritten.serial, first.serial);
  testkit::write_file(dir / "g", "first, longer");
  std::filesystem::rename(dir / "g", name);
  EXPECT_NE(identity_now(), rewritten) << "another file in its place";
}

TEST(HostFiles, OnlyRegularFilesAreOpenedAsSuch) {
  testkit::TempDir dir;
  testkit::write_file(dir / "f", "bytes");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const int file = host_open_regular_file_for_reading((dir / "f").c_str());
  EXPECT_GE(file, 0);
  EXPECT_TRUE(host_regular_file_identity(file).has_value());
  host_close_descriptor(file);
  for (const char *other : {"pipe", "missing", ""}) {
    EXPECT_EQ(host_open_regular_file_for_reading((dir / other).c_str()), -1) << other;
  }
  const int pipe = host_open_descriptor_for_reading((dir / "pipe").c_str());
  ASSERT_GE(pipe, 0);
  EXPECT_FALSE(host_regular_file_identity(pipe).has_value());
  host_close_descriptor(pipe);
}

// Reading pages in ahead must stay within the file's own pages whatever the
// range (a read past the last page would end the process), and leave the
// view showing the file.
TEST(HostFiles, AViewReadInWholeOrInPartShowsTheFile) {
  testkit::TempDir dir;
  const std::string name = (dir / "f").string();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::string bytes(3 * page + 100, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  testkit::write_file(name, bytes);
  const int descriptor = open(name.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  for (const bool prepared : {false, true}) {
    const void *view = host_map_file_view(descriptor, bytes.size(), prepared);
    ASSERT_NE(view, nullptr);
    const struct {
      uint64_t offset, count;
    } ranges[] = {{0, bytes.size()}, {page - 1, 2}, {3 * page + 99, 1}, {page + 5, 2 * page + 95},
                  {2 * page, 0}, {0, 1}};
    for (const auto &r : ranges) host_prepare_file_view(view, r.offset, r.count);
    EXPECT_EQ(std::string(static_cast<const char *>(view), bytes.size()), bytes) << prepared;
    host_unmap_file_view(view, bytes.size());
  }
  close(descriptor);
}

// A file rewritten shorter after it was mapped: reading its pages in stops
// at the first page it no longer holds, where a plain read of the view
// still ends the process as it always did (under AddressSanitizer, through
// the sanitizer's report instead of the last words).
TEST(HostFilesDeathTest, ReadingInAShrunkFileStopsAtItsNewEnd) {
  testkit::TempDir dir;
  const std::string name = (dir / "f").string();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  testkit::write_file(name, std::string(4 * page, 'x'));
  const int descriptor = open(name.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  const void *view = host_map_file_view(descriptor, 4 * page, true);
  close(descriptor);
  ASSERT_NE(view, nullptr);
  testkit::write_file(name, std::string(page, 'y'));
  EXPECT_TRUE(host_prepare_file_view(view, 0, page));
  for (int again = 0; again < 2; ++again) EXPECT_FALSE(host_prepare_file_view(view, 0, 4 * page));
  EXPECT_FALSE(host_prepare_file_view(view, 2 * page, 10));
  EXPECT_EQ(static_cast<const char *>(view)[0], 'y');
  auto guarded_then_plain = [&] {
    host_on_fatal_fault([] { (void)!write(2, "last words\n", 11); });
    EXPECT_FALSE(host_prepare_file_view(view, 0, 4 * page));
    (void)!write(2, "guarded\n", 8);
    (void)*(static_cast<const volatile char *>(view) + 3 * page);
  };
#ifdef __SANITIZE_ADDRESS__
  EXPECT_DEATH(guarded_then_plain(), "guarded\n.*BUS");
#else
  EXPECT_EXIT(guarded_then_plain(), testing::KilledBySignal(SIGBUS), "guarded\nlast words");
#endif
  host_unmap_file_view(view, 4 * page);
}
