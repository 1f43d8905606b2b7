// Hash functions offered with the open-addressing table.
#include <cstring>

#include "support/oahash.h"

// Bytes are read as unsigned, so those above 127 add the same amount whatever the sign of char.
// Arithmetic wraps modulo 2^32: "a" gives 97 - 113, that is 4294967280, and an empty string gives
// 0.
std::uint32_t oahash_hash_string(const void *text) {
  std::uint32_t h = 0;
  for (auto *p = static_cast<const unsigned char *>(text); *p != 0; ++p) h = h * 67 + *p - 113;
  return h;
}

namespace {

// Updates all three words in place. Each line uses values the previous lines have just changed, so
// their order is part of the hash.
inline void mix(std::uint32_t &a, std::uint32_t &b, std::uint32_t &c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline std::uint32_t word_le(const unsigned char *p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Passing one result as the next call's initial value chains several pieces into one hash.
std::uint32_t oahash_hash_bytes(const void *bytes, std::size_t length, std::uint32_t initial) {
  const auto *k = static_cast<const unsigned char *>(bytes);
  std::uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initial;
  std::size_t left = length;
  // For 29 bytes this loop runs twice and leaves 5 for the switch.
  for (; left >= 12; k += 12, left -= 12) {
    a += word_le(k);
    b += word_le(k + 4);
    c += word_le(k + 8);
    mix(a, b, c);
  }
  // The full length separates inputs whose tails add nothing, such as one zero byte and two.
  c += static_cast<std::uint32_t>(length);
  // The low byte of c is taken by the length, so the tail starts at bit 8.
  switch (left) {
    // Cases fall through to gather every remaining byte: with 5 left, k[4] goes into b and k[3] to
    // k[0] fill a.
    case 11: c += static_cast<std::uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<std::uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<std::uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<std::uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<std::uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<std::uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<std::uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<std::uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<std::uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  mix(a, b, c);
  return c;
}

// Hashes the address itself, in memory byte order, so values depend on pointer size and endianness
// and should not be stored between runs.
std::uint32_t oahash_hash_pointer(const void *pointer) {
  unsigned char bytes[sizeof pointer];
  std::memcpy(bytes, &pointer, sizeof pointer);
  return oahash_hash_bytes(bytes, sizeof bytes, 0);
}

int oahash_pointer_equal(const void *a, const void *b) { return a == b; }

oahash_hash_fn oahash_hash_pointer_fn = oahash_hash_pointer;
oahash_match_fn oahash_pointer_equal_fn = oahash_pointer_equal;
