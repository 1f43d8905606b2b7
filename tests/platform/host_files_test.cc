#include <fcntl.h>
#include <gtest/gtest.h>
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
