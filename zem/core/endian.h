// Byte order and number encoding: fixed-width integers in either byte order
// (the accessors of every format record), integers of any whole number of
// bytes, bounded LEB128 decoding and an integer base-2 logarithm.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct zem_file;

// Defined here so that the many direct calls (and the relocation loops
// above all) compile to a load and a byte swap; the format records still
// take their addresses for their slots.
namespace zem_endian_detail {
// Unsigned integer of N bytes.
template <int N>
using Word = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
template <int N>
inline Word<N> swap(Word<N> v) {
  if constexpr (N == 2) return __builtin_bswap16(v);
  else if constexpr (N == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}
// The word at p in the host's order turned into (or out of) the order
// wanted: a load and at most one byte swap.
template <int N, bool Big>
inline Word<N> load(const void *p) {
  Word<N> v;
  std::memcpy(&v, p, N);
  return (std::endian::native == std::endian::big) == Big ? v : swap<N>(v);
}
template <int N, bool Big>
inline void store(Word<N> v, void *p) {
  if ((std::endian::native == std::endian::big) != Big) v = swap<N>(v);
  std::memcpy(p, &v, N);
}
template <int N>
inline uint64_t get_big(const void *p) { return load<N, true>(p); }
template <int N>
inline uint64_t get_little(const void *p) { return load<N, false>(p); }
template <int N>
inline void put_big(uint64_t v, void *p) { store<N, true>(static_cast<Word<N>>(v), p); }
template <int N>
inline void put_little(uint64_t v, void *p) { store<N, false>(static_cast<Word<N>>(v), p); }
}  // namespace zem_endian_detail

inline uint16_t zem_get_be16(const void *p) { return static_cast<uint16_t>(zem_endian_detail::get_big<2>(p)); }
inline uint16_t zem_get_le16(const void *p) { return static_cast<uint16_t>(zem_endian_detail::get_little<2>(p)); }
inline int16_t zem_get_be16_signed(const void *p) { return static_cast<int16_t>(zem_endian_detail::get_big<2>(p)); }
inline int16_t zem_get_le16_signed(const void *p) { return static_cast<int16_t>(zem_endian_detail::get_little<2>(p)); }
inline void zem_put_be16(uint16_t value, void *p) { zem_endian_detail::put_big<2>(value, p); }
inline void zem_put_le16(uint16_t value, void *p) { zem_endian_detail::put_little<2>(value, p); }
inline uint32_t zem_get_be32(const void *p) { return static_cast<uint32_t>(zem_endian_detail::get_big<4>(p)); }
inline uint32_t zem_get_le32(const void *p) { return static_cast<uint32_t>(zem_endian_detail::get_little<4>(p)); }
inline int32_t zem_get_be32_signed(const void *p) { return static_cast<int32_t>(zem_endian_detail::get_big<4>(p)); }
inline int32_t zem_get_le32_signed(const void *p) { return static_cast<int32_t>(zem_endian_detail::get_little<4>(p)); }
inline void zem_put_be32(uint32_t value, void *p) { zem_endian_detail::put_big<4>(value, p); }
inline void zem_put_le32(uint32_t value, void *p) { zem_endian_detail::put_little<4>(value, p); }
inline uint64_t zem_get_be64(const void *p) { return zem_endian_detail::get_big<8>(p); }
inline uint64_t zem_get_le64(const void *p) { return zem_endian_detail::get_little<8>(p); }
inline int64_t zem_get_be64_signed(const void *p) { return static_cast<int64_t>(zem_endian_detail::get_big<8>(p)); }
inline int64_t zem_get_le64_signed(const void *p) { return static_cast<int64_t>(zem_endian_detail::get_little<8>(p)); }
inline void zem_put_be64(uint64_t value, void *p) { zem_endian_detail::put_big<8>(value, p); }
inline void zem_put_le64(uint64_t value, void *p) { zem_endian_detail::put_little<8>(value, p); }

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
