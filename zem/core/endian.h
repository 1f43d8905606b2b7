// Byte order and number encoding: fixed-width integers in either byte order
// (the accessors of every format record), integers of any whole number of
// bytes, bounded LEB128 decoding and an integer base-2 logarithm.
#pragma once

#include <cstdint>

struct zem_file;

uint16_t zem_get_be16(const void *p);
uint16_t zem_get_le16(const void *p);
int16_t zem_get_be16_signed(const void *p);
int16_t zem_get_le16_signed(const void *p);
void zem_put_be16(uint16_t value, void *p);
void zem_put_le16(uint16_t value, void *p);
uint32_t zem_get_be32(const void *p);
uint32_t zem_get_le32(const void *p);
int32_t zem_get_be32_signed(const void *p);
int32_t zem_get_le32_signed(const void *p);
void zem_put_be32(uint32_t value, void *p);
void zem_put_le32(uint32_t value, void *p);
uint64_t zem_get_be64(const void *p);
uint64_t zem_get_le64(const void *p);
int64_t zem_get_be64_signed(const void *p);
int64_t zem_get_le64_signed(const void *p);
void zem_put_be64(uint64_t value, void *p);
void zem_put_le64(uint64_t value, void *p);

bool zem_write_be32(zem_file *handle, uint32_t value);
void zem_put_bits(uint64_t value, void *buffer, int bits, bool big_endian);
uint64_t zem_get_bits(const void *buffer, int bits, bool big_endian);
uint32_t zem_ceil_log2(uint32_t n);

// Decodes one LEB128 number into 32 bits (higher bits are dropped) without
// reading at or past `end`. `length` (optional) receives the bytes consumed.
// File data is decoded only through this bounded form.
uint32_t zem_decode_leb128_bounded(zem_file *handle, const uint8_t *bytes, uint32_t *length,
                                   bool is_signed, const uint8_t *end);
inline uint32_t zem_decode_uleb128(const uint8_t *bytes, const uint8_t *end, uint32_t *length) {
  return zem_decode_leb128_bounded(nullptr, bytes, length, false, end);
}
inline int32_t zem_decode_sleb128(const uint8_t *bytes, const uint8_t *end, uint32_t *length) {
  return static_cast<int32_t>(zem_decode_leb128_bounded(nullptr, bytes, length, true, end));
}
