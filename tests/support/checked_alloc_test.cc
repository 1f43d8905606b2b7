/*
 * Exercises the allocation helpers, the fatal path they report through, the list of functions run
 * at exit, and the texts for errno values. Blocks from the helpers are given back with std::free.
 * Whatever ends the process runs in a death-test child, so a program name or exit function set
 * there does not reach later tests.
 */
#include "support/checked_alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

TEST(CheckedAlloc, ZeroSizedRequestsGiveUsableBlocks) {
  auto *one = static_cast<unsigned char *>(checked_malloc(0));
  ASSERT_NE(one, nullptr);
  one[0] = 0xab;  // the sanitizer build catches a block too small for this
  // A zero count gives a block too, and its first byte must already be zero.
  auto *zeroed = static_cast<unsigned char *>(checked_calloc(0, 100));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed[0], 0);
  void *kept = checked_realloc(one, 0);  // size 0 resizes, never frees
  ASSERT_NE(kept, nullptr);
  std::free(kept);
  std::free(zeroed);
}

TEST(CheckedAlloc, ReallocOfNullAllocatesAndCopiesArePrecise) {
  auto *grown = static_cast<char *>(checked_realloc(nullptr, 8));
  std::memcpy(grown, "abcdefgh", 8);
  grown = static_cast<char *>(checked_realloc(grown, 4096));
  EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
  std::free(grown);

  // Copies 3 bytes into a block of 8; the other 5 must come out zero.
  auto *dup = static_cast<unsigned char *>(checked_memdup("xyz", 3, 8));
  EXPECT_EQ(std::memcmp(dup, "xyz\0\0\0\0\0", 8), 0);
  std::free(dup);

  char *text = checked_strdup("name.o");
  EXPECT_STREQ(text, "name.o");
  std::free(text);
}

TEST(CheckedAllocDeathTest, FailureMessageWithoutProgramName) {
  // The anchors rule out a prefix: with no name set, only the newline precedes the text.
  EXPECT_EXIT(checked_alloc_fail(12), testing::ExitedWithCode(1), "^\nout of memory allocating 12 bytes\n$");
}

TEST(CheckedAllocDeathTest, FailureMessageNamesTheProgramAndRunsTheExitList) {
  EXPECT_EXIT(
      {
        checked_alloc_set_program_name("qv");
        exitlist_register([] { std::fputs("cleaned up\n", stderr); });
        checked_alloc_fail(4096);
      },
      testing::ExitedWithCode(1), "^\nqv: out of memory allocating 4096 bytes\ncleaned up\n$");
}

// Exit functions take no argument, so each number needs a function of its own, made by the
// template.
template <int N>
void say_number() {
  std::fprintf(stderr, "%d ", N);
}

// The comma fold runs left to right, so 0 is registered first and the highest number last.
template <int... N>
void register_numbers(std::integer_sequence<int, N...>) {
  (exitlist_register(say_number<N>), ...);
}

TEST(ExitListDeathTest, RunsNewestFirstAcrossBlocks) {
  // 33 registrations fill the first block of 32 and open a second one.
  std::string expected = "^";
  for (int n = 32; n >= 0; --n) expected += std::to_string(n) + " ";
  EXPECT_EXIT(
      {
        register_numbers(std::make_integer_sequence<int, 33>());
        exitlist_exit(3);
      },
      testing::ExitedWithCode(3), expected + "$");
}

// A function must leave the list before it runs; otherwise the nested exit would call it again
// without end. The later status, 5, replaces 1.
TEST(ExitListDeathTest, AnExitFunctionThatExitsAgainLetsTheOthersRunOnce) {
  EXPECT_EXIT(
      {
        exitlist_register([] { std::fputs("oldest\n", stderr); });
        exitlist_register([] {
          std::fputs("exiting again\n", stderr);
          exitlist_exit(5);
        });
        exitlist_exit(1);
      },
      testing::ExitedWithCode(5), "^exiting again\noldest\n$");
}

TEST(ErrnoText, HostTextOrUndocumented) {
  EXPECT_STREQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_STREQ(errno_text(98765), "undocumented error #98765");
  EXPECT_STREQ(errno_text(-3), "undocumented error #-3");
}

}  // namespace
