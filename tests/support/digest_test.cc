/*
 * Checks MD5 and SHA-1 digests of memory, of input fed in pieces, of whole blocks and of streams.
 * Known digests pin the one-call helpers, which then serve as the reference for the other ways of
 * feeding; the system tools give an independent answer for random data. A context goes through
 * start, then feeding, then complete, and between calls it carries the chaining state, the byte
 * count and any bytes that do not yet fill a block.
 */
#include "support/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// The high half of a byte comes first, so 0xd4 gives "d4", the order in which digests are usually
// printed.
std::string hex(const unsigned char *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char out[MD5_DIGEST_SIZE];
  md5_buffer_digest(data.data(), data.size(), out);
  return hex(out, sizeof out);
}

std::string sha1_hex(std::string_view data) {
  unsigned char out[SHA1_DIGEST_SIZE];
  sha1_buffer_digest(data.data(), data.size(), out);
  return hex(out, sizeof out);
}

// Feeds data in the given piece sizes (cycled), starting each piece at the
// given misalignment inside a scratch copy.
template <typename Ctx, typename Start, typename Feed, typename Complete>
std::string fed_in_pieces(std::string_view data, const std::vector<std::size_t> &pieces, std::size_t misalign,
                          std::size_t digest_size, Start start, Feed feed, Complete complete) {
  Ctx ctx;
  start(&ctx);
  // The 16 spare bytes leave room for the misalignment, which is at most 4 in these tests.
  std::vector<unsigned char> scratch(data.size() + 16);
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The last piece is cut to what is left: 1000 bytes in pieces of 128 and 3 go 128, 3, 128, 3
    // and so on until the remainder is shorter. The list must not be empty, and it needs a size
    // above zero or the loop would not advance.
    std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    std::memcpy(scratch.data() + misalign, data.data() + at, n);
    feed(scratch.data() + misalign, n, &ctx);
    at += n;
  }
  // 20 bytes hold a SHA-1 digest, the longer of the two; digest_size selects how many are printed.
  unsigned char out[20];
  complete(&ctx, out);
  return hex(out, digest_size);
}

std::string md5_pieces(std::string_view data, const std::vector<std::size_t> &pieces, std::size_t misalign) {
  return fed_in_pieces<md5_ctx>(data, pieces, misalign, MD5_DIGEST_SIZE, md5_start, md5_feed, md5_complete);
}

std::string sha1_pieces(std::string_view data, const std::vector<std::size_t> &pieces, std::size_t misalign) {
  return fed_in_pieces<sha1_ctx>(data, pieces, misalign, SHA1_DIGEST_SIZE, sha1_start, sha1_feed, sha1_complete);
}

TEST(Digest, StandardTestVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// Padding adds one marker byte and an 8-byte length, so 55 + 9 = 64 just fits. In the same way 119
// + 9 = 128 fills two blocks and 120 spills into a third.
TEST(Digest, PaddingBoundaries) {
  // 55 bytes pad into one block, 56 need two; 64 is a whole block of its own.
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
    std::string data(n, 'a');
    // Feeding single bytes from an odd address makes the context gather every block itself, unlike
    // the one-call digest.
    EXPECT_EQ(md5_pieces(data, {1}, 1), md5_hex(data)) << n;
    EXPECT_EQ(sha1_pieces(data, {1}, 1), sha1_hex(data)) << n;
  }
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

TEST(Digest, PiecesAndAlignmentDoNotMatter) {
  std::mt19937 random(42);
  std::string data(1000, '\0');
  for (char &c : data) c = static_cast<char>(random());
  const std::string md5_whole = md5_hex(data), sha1_whole = sha1_hex(data);
  // The sizes sit around the 64-byte block. With 63, the second piece completes a block with its
  // first byte and leaves 62 over; 200 holds three whole blocks and a tail of 8.
  const std::vector<std::vector<std::size_t>> splits = {{1}, {63}, {64}, {65}, {200}, {1, 63, 64, 65, 200}, {128, 3}};
  for (const auto &pieces : splits) {
    for (std::size_t misalign : {0u, 1u, 3u, 4u}) {
      EXPECT_EQ(md5_pieces(data, pieces, misalign), md5_whole) << pieces[0] << " at +" << misalign;
      EXPECT_EQ(sha1_pieces(data, pieces, misalign), sha1_whole) << pieces[0] << " at +" << misalign;
    }
  }
}

TEST(Digest, AgreesWithTheSystemToolsOnRandomInputs) {
  REQUIRE_TOOL("md5sum");
  REQUIRE_TOOL("sha1sum");
  testkit::TempDir dir;
  std::mt19937 random(2026);
  for (int round = 0; round < 12; ++round) {
    std::string data(random() % 5000, '\0');
    for (char &c : data) c = static_cast<char>(random());
    std::vector<std::size_t> pieces;
    // Sizes run from 1 to 300, never 0, so the feeding loop makes progress with each piece.
    for (int i = 0; i < 5; ++i) pieces.push_back(1 + random() % 300);
    const testkit::fs::path file = dir / ("input" + std::to_string(round));
    testkit::write_file(file, data);
    // The tools print the digest before the file name, so the first 32 or 40 characters are the
    // hex digits.
    std::string md5 = testkit::run({"md5sum", file.string()}).out.substr(0, 32);
    std::string sha1 = testkit::run({"sha1sum", file.string()}).out.substr(0, 40);
    EXPECT_EQ(md5_pieces(data, pieces, random() % 4), md5) << "round " << round;
    EXPECT_EQ(sha1_pieces(data, pieces, random() % 4), sha1) << "round " << round;
  }
}

TEST(Digest, StreamsGiveTheBufferDigest) {
  std::string data(10000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::FILE *stream = fmemopen(data.data(), data.size(), "r");
  // Sized for SHA-1, and so large enough for the MD5 result as well.
  unsigned char out[SHA1_DIGEST_SIZE];
  ASSERT_EQ(md5_stream_digest(stream, out), 0);
  EXPECT_EQ(hex(out, MD5_DIGEST_SIZE), md5_hex(data));
  // The MD5 pass has read to the end; without the rewind, SHA-1 would see an empty stream.
  std::rewind(stream);
  ASSERT_EQ(sha1_stream_digest(stream, out), 0);
  EXPECT_EQ(hex(out, SHA1_DIGEST_SIZE), sha1_hex(data));
  std::fclose(stream);

  // A stream that cannot be read reports the failure and leaves the output alone.
  std::FILE *write_only = std::fopen("/dev/null", "w");
  // A known fill shows whether a failed call wrote to the output.
  std::memset(out, 0xee, sizeof out);
  EXPECT_EQ(md5_stream_digest(write_only, out), 1);
  EXPECT_EQ(sha1_stream_digest(write_only, out), 1);
  EXPECT_EQ(out[0], 0xee);
  std::fclose(write_only);
}

// Feeds two whole blocks through the block-only entry, then reads the state before and after.
// Copying the state applies no padding, so a fresh context shows the MD5 starting values, and the
// copy must leave the context fit to be completed.
TEST(Digest, WholeBlocksAndCopyOfTheState) {
  std::string data(128, 'q');
  md5_ctx md5;
  md5_feed_blocks(data.data(), data.size(), md5_start(&md5));
  unsigned char midway[MD5_DIGEST_SIZE], initial[MD5_DIGEST_SIZE], out[MD5_DIGEST_SIZE];
  md5_copy_digest(&md5, midway);
  md5_ctx fresh;
  md5_copy_digest(md5_start(&fresh), initial);
  EXPECT_EQ(hex(initial, 16), "0123456789abcdeffedcba9876543210");
  EXPECT_NE(hex(midway, 16), hex(initial, 16));
  // The cast relies on md5_complete returning the output buffer it was given.
  EXPECT_EQ(hex(static_cast<unsigned char *>(md5_complete(&md5, out)), 16), md5_hex(data));

  sha1_ctx sha1;
  // The first 64 bytes go in as a block and the next 64 through the general entry; the two must
  // continue one another.
  sha1_feed_blocks(data.data(), 64, sha1_start(&sha1));
  sha1_feed(data.data(), 64, &sha1);
  unsigned char sout[SHA1_DIGEST_SIZE];
  sha1_complete(&sha1, sout);
  EXPECT_EQ(hex(sout, 20), sha1_hex(data));
}

TEST(Digest, ByteCountCarriesIntoTheHighWord) {
  md5_ctx md5;
  md5_start(&md5);
  // 64 below the wrap, so adding 128 bytes leaves 0x40 in the low word and carries 1 into the high
  // word.
  md5.count[0] = 0xffffffc0u;
  std::string block(128, 'z');
  md5_feed(block.data(), block.size(), &md5);
  EXPECT_EQ(md5.count[0], 0x40u);
  EXPECT_EQ(md5.count[1], 1u);

  sha1_ctx sha1;
  sha1_start(&sha1);
  // Here 0xfffffff0 + 40 = 0x100000018: low word 0x18, carry 1. The count is read after
  // completion, when the buffered bytes must have been added.
  sha1.count[0] = 0xfffffff0u;
  sha1_feed(block.data(), 40, &sha1);  // 40 bytes stay buffered
  unsigned char out[SHA1_DIGEST_SIZE];
  sha1_complete(&sha1, out);
  EXPECT_EQ(sha1.count[1], 1u);
  EXPECT_EQ(sha1.count[0], 0x18u);
}

}  // namespace
