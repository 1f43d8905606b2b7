// Fixed-width integers in either byte order, integers of any whole number of
// bytes, bounded LEB128 decoding and the base-2 logarithm.
#include "zem/core/endian.h"

#include "zem/core/errors.h"
#include "zem/core/zemio.h"

namespace {

const uint8_t *bytes_of(const void *p) { return static_cast<const uint8_t *>(p); }
uint8_t *bytes_of(void *p) { return static_cast<uint8_t *>(p); }

}  // namespace

bool zem_write_be32(zem_file *handle, uint32_t value) {
  uint8_t bytes[4];
  zem_put_be32(value, bytes);
  return zem_write_bytes(bytes, 4, handle) == 4;
}

void zem_put_bits(uint64_t value, void *buffer, int bits, bool big_endian) {
  // A width of 0 passes and writes nothing.
  if (bits % 8 != 0 || bits < 0 || bits > 64) ZEM_ABORT("zem/libzem", "zem_put_bits");
  const int count = bits / 8;
  // Takes the low byte first, filling from the end when big-endian: 24 bits of 0x123456 put 0x56
  // at index 2. Higher bits of `value` are dropped.
  for (int i = 0; i < count; ++i, value >>= 8)
    bytes_of(buffer)[big_endian ? count - 1 - i : i] = static_cast<uint8_t>(value);
}

uint64_t zem_get_bits(const void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits < 0 || bits > 64) ZEM_ABORT("zem/libzem", "zem_get_bits");
  const int count = bits / 8;
  uint64_t value = 0;
  // Goes from the most significant byte down, so each shift makes room for the next lower byte.
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | bytes_of(buffer)[big_endian ? count - 1 - i : i];
  return value;
}

// Smallest k with 2^k >= n: 5 gives 3, 0 and 1 give 0, and anything above 2^31 gives 32.
uint32_t zem_ceil_log2(uint32_t n) {
  uint32_t k = 0;
  while (k < 32 && (uint64_t{1} << k) < n) ++k;
  return k;
}

uint32_t zem_decode_leb128_bounded(zem_file *, const uint8_t *bytes, uint32_t *length,
                                   bool is_signed, const uint8_t *end) {
  uint32_t value = 0;
  uint32_t count = 0;
  unsigned shift = 0;
  uint8_t byte = 0;
  while (bytes != nullptr && bytes + count < end) {
    byte = bytes[count++];
    // Bytes beyond bit 31 add nothing but are still consumed, so `length` spans the whole number.
    if (shift < 32) value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Copies the last byte's sign bit upwards: the single byte 0x7f leaves shift at 7, and OR with
  // 0xffffff80 gives -1. After five bytes shift is 35 and no bits remain to fill.
  if (is_signed && count > 0 && shift < 32 && (byte & 0x40) != 0) value |= ~uint32_t{0} << shift;
  if (length != nullptr) *length = count;
  return value;
}
