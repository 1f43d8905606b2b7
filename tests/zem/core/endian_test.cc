/*
 * Pins the low-level number helpers that parsing and writing rest on: fixed-width and
 * variable-width integers in both byte orders, the rounded-up logarithm, LEB128 decoding, and heap
 * allocation with overflow checks. Each test feeds literal bytes or sizes and compares with values
 * worked out by hand. The writers are checked through raw bytes or read back through the matching
 * reader.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem_fixtures.h"

namespace {

TEST(ZemEndian, FixedWidthReadersAndWriters) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(zem_get_be32(bytes), 0x12345678u);
  EXPECT_EQ(zem_get_le32(bytes), 0x78563412u);
  EXPECT_EQ(zem_get_be16(bytes + 1), 0x3456u);
  EXPECT_EQ(zem_get_le16(bytes + 1), 0x5634u);
  EXPECT_EQ(zem_get_be64(bytes), 0x123456789abcdef0u);
  EXPECT_EQ(zem_get_le64(bytes), 0xf0debc9a78563412u);
  const uint8_t minus_two[] = {0xff, 0xfe};
  EXPECT_EQ(zem_get_be16_signed(minus_two), -2);
  // Read little-endian the two bytes are 0xfeff, and 65279 - 65536 = -257.
  EXPECT_EQ(zem_get_le16_signed(minus_two), -257);
  const uint8_t all_ones[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(zem_get_be32_signed(all_ones), -1);
  EXPECT_EQ(zem_get_le64_signed(all_ones), -1);

  uint8_t out[9] = {};
  zem_put_be32(0x01020304, out + 1);  // unaligned
  EXPECT_EQ(memcmp(out + 1, "\x01\x02\x03\x04", 4), 0);
  zem_put_le16(0xabcd, out);
  EXPECT_EQ(memcmp(out, "\xcd\xab", 2), 0);
  zem_put_be64(0x0102030405060708, out);
  EXPECT_EQ(zem_get_be64(out), 0x0102030405060708u);
  zem_put_le64(0x0102030405060708, out);
  EXPECT_EQ(zem_get_le64(out), 0x0102030405060708u);
}

TEST(ZemEndian, WholeByteIntegersOfAnyWidth) {
  uint8_t out[3];
  // Only the low 24 bits of the value are stored, so the bytes 01 to 05 are dropped without an
  // error.
  zem_put_bits(0x0102030405060708, out, 24, true);
  EXPECT_EQ(memcmp(out, "\x06\x07\x08", 3), 0);
  EXPECT_EQ(zem_get_bits(out, 24, true), 0x060708u);
  zem_put_bits(0x0102030405060708, out, 24, false);
  EXPECT_EQ(memcmp(out, "\x08\x07\x06", 3), 0);
  EXPECT_EQ(zem_get_bits(out, 24, false), 0x060708u);
  // A width that is not a whole number of bytes is a caller's mistake and ends the process.
  // EXPECT_EXIT runs the call in a child, so the test program goes on.
  EXPECT_EXIT(zem_put_bits(0, out, 12, true), testing::ExitedWithCode(1), "zem/libzem");
}

TEST(ZemEndian, CeilLog2) {
  // The result is the smallest n with 2^n at least the value: 5 needs 8, so 3. Zero gives 0 like
  // one, and anything above 2^31 gives 32, a shift too wide for a 32-bit operand.
  const uint32_t cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {0x80000000, 31},
                               {0x80000001, 32}};
  for (const auto &c : cases) EXPECT_EQ(zem_ceil_log2(c[0]), c[1]) << c[0];
}

TEST(ZemEndian, Leb128) {
  // Each byte adds seven bits, lowest first: 0x65 + (0x0e << 7) + (0x26 << 14) = 101 + 1792 +
  // 622592 = 624485. In a signed number bit 6 of the last byte is the sign, so a lone 0x7f is -1.
  const struct {
    std::vector<uint8_t> bytes;
    bool is_signed;
    uint32_t value;
    uint32_t length;
  } cases[] = {
      {{0xe5, 0x8e, 0x26}, false, 624485, 3},
      {{0x7f}, true, 0xffffffff, 1},
      {{0x80, 0x7f}, true, static_cast<uint32_t>(-128), 2},
      {{0x02}, true, 2, 1},
      // Bits from the 33rd on are dropped.
      {{0xff, 0xff, 0xff, 0xff, 0x7f}, false, 0xffffffff, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 6},
      // The input ends before a byte without the continuation bit.
      {{0x80}, false, 0, 1},
      {{0xff, 0xff}, false, 0x3fff, 2},
      {{}, true, 0, 0},
  };
  for (const auto &c : cases) {
    // Heap copies, so that a read past the end is caught by the sanitizer.
    auto *copy = static_cast<uint8_t *>(malloc(c.bytes.size() + 1));
    if (!c.bytes.empty()) memcpy(copy, c.bytes.data(), c.bytes.size());
    // 99 is a length no case expects, so the empty input shows that the decoder really stores 0.
    uint32_t length = 99;
    EXPECT_EQ(zem_decode_leb128_bounded(nullptr, copy, &length, c.is_signed, copy + c.bytes.size()),
              c.value);
    EXPECT_EQ(length, c.length);
    free(copy);
  }
  const uint8_t signed_bytes[] = {0x40};
  // The one byte 0x40 has just its sign bit set: 64 - 128 = -64 signed, 64 unsigned. The length
  // pointer may be null here.
  EXPECT_EQ(zem_decode_sleb128(signed_bytes, signed_bytes + 1, nullptr), -64);
  EXPECT_EQ(zem_decode_uleb128(signed_bytes, signed_bytes + 1, nullptr), 64u);
}

TEST(ZemHeap, ArraysAreCheckedForOverflow) {
  zem_set_error(ZEM_ERR_NONE);
  // 0x10000 * 0x10000 is 2^32, one more than a 32-bit size can hold, while 0xFFFF * 0xFFFF =
  // 0xFFFE0001 still fits.
  EXPECT_EQ(zem_heap_alloc_array(0x10000, 0x10000), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  EXPECT_FALSE(zem_array_size_overflows(0xFFFF, 0xFFFF));
  EXPECT_TRUE(zem_array_size_overflows(0x10000, 0x10000));
  EXPECT_FALSE(zem_array_size_overflows(0x100000, 0));

  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_heap_alloc(-1), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);

  auto *block = static_cast<uint8_t *>(zem_heap_zalloc_array(4, 8));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[31], 0);
  block = static_cast<uint8_t *>(zem_heap_realloc_array(block, 8, 8));
  ASSERT_NE(block, nullptr);
  zem_set_error(ZEM_ERR_NONE);
  // A failed reallocation keeps the old block; the freeing form releases it.
  EXPECT_EQ(zem_heap_realloc(block, -5), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  EXPECT_EQ(zem_heap_realloc_or_free(block, -5), nullptr);
}

}  // namespace
