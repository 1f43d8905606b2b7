// Build-id styles: names, sizes and the bytes of each style.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/link/buildid.h"

namespace {

// Checks what a build-id style string means: its size, its validity and the bytes that
// buildid_compute writes for it. The contents reach buildid_compute through a feed callback, which
// hands pieces to the given add function together with its context and reports success. Results
// are compared as lower-case hex made by this helper.
std::string hex(const unsigned char *bytes, unsigned size) {
  std::string text;
  char pair[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// Feeds "abc" in two pieces, as a writer feeding an output's sections would.
bool feed_abc(zem_file *, buildid_add_bytes add, void *context) {
  add("a", 1, context);
  add("bc", 2, context);
  return true;
}

// Hex and uuid styles succeed even with this feed, so they do not depend on the contents; the
// digest styles must pass its failure on.
bool feed_fails(zem_file *, buildid_add_bytes, void *) { return false; }

// Validity and size are separate answers: a 0x prefix is enough to be valid, but malformed digits
// give size 0. "0x0123-4567:89" has five digit pairs, so 5 bytes, with separators between pairs;
// "0x1-2" splits a pair and gives 0.
TEST(BuildId, StyleSizes) {
  struct Case {
    const char *style;
    unsigned size;
    bool valid;
  } cases[] = {
      {"md5", 16, true},          {"sha1", 20, true},          {"uuid", 16, true},
      {"0x0123-4567:89", 5, true}, {"0xAbCd", 2, true},         {"0xabc", 0, true},
      {"0x", 0, true},            {"0x12 34", 0, true},         {"0x1-2", 0, true},
      {"MD5", 0, false},          {"none", 0, false},          {"sha", 0, false},
      {"", 0, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(buildid_style_size(c.style), c.size) << c.style;
    EXPECT_EQ(buildid_style_valid(c.style), c.valid) << c.style;
  }
}

TEST(BuildId, HexStylesGiveTheirBytes) {
  unsigned char bytes[8] = {};
  ASSERT_TRUE(buildid_compute(nullptr, "0x0123-4567:89", feed_fails, bytes, 5));
  EXPECT_EQ(hex(bytes, 5), "0123456789");
  ASSERT_TRUE(buildid_compute(nullptr, "0xAbCd", feed_fails, bytes, 2));
  EXPECT_EQ(hex(bytes, 2), "abcd");
}

// Two pieces must give the same digest as "abc" hashed at once.
TEST(BuildId, DigestsOfTheContents) {
  unsigned char bytes[20] = {};
  ASSERT_TRUE(buildid_compute(nullptr, "md5", feed_abc, bytes, 16));
  EXPECT_EQ(hex(bytes, 16), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(buildid_compute(nullptr, "sha1", feed_abc, bytes, 20));
  EXPECT_EQ(hex(bytes, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(buildid_compute(nullptr, "md5", feed_fails, bytes, 16));
  EXPECT_FALSE(buildid_compute(nullptr, "sha1", feed_fails, bytes, 20));
}

TEST(BuildId, UuidsDiffer) {
  unsigned char first[16] = {}, second[16] = {};
  ASSERT_TRUE(buildid_compute(nullptr, "uuid", feed_fails, first, 16));
  ASSERT_TRUE(buildid_compute(nullptr, "uuid", feed_fails, second, 16));
  EXPECT_NE(hex(first, 16), hex(second, 16));
}

TEST(BuildId, HexDigits) {
  EXPECT_EQ(buildid_hex_digit('0'), 0u);
  EXPECT_EQ(buildid_hex_digit('9'), 9u);
  EXPECT_EQ(buildid_hex_digit('A'), 10u);
  EXPECT_EQ(buildid_hex_digit('f'), 15u);
  // A character that is no hex digit ends the process, here a child, instead of returning a value.
  EXPECT_DEATH(buildid_hex_digit('g'), "");
}

}  // namespace
