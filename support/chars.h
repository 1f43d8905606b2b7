// Character classes, case maps and hex-digit values of the program's own,
// locale-independent tables. Only 7-bit ASCII has classes; bytes 128-255
// belong to no class and are never case-mapped.
#pragma once

#include <array>
#include <cstdint>

enum : std::uint16_t {
  CHAR_BLANK = 0x0001,       // tab, space
  CHAR_CONTROL = 0x0002,     // 0x00-0x1f, 0x7f
  CHAR_DIGIT = 0x0004,       // '0'-'9'
  CHAR_LOWER = 0x0008,       // 'a'-'z'
  CHAR_PRINT = 0x0010,       // 0x20-0x7e
  CHAR_PUNCT = 0x0020,
  CHAR_SPACE = 0x0040,       // tab, LF, VT, FF, CR, space
  CHAR_UPPER = 0x0080,       // 'A'-'Z'
  CHAR_XDIGIT = 0x0100,      // '0'-'9', 'A'-'F', 'a'-'f'
  CHAR_IDSTART = 0x0200,     // letters and '_'
  CHAR_VSPACE = 0x0400,      // LF, CR
  CHAR_NVSPACE = 0x0800,     // NUL, tab, VT, FF, space
  CHAR_ALPHA = CHAR_LOWER | CHAR_UPPER,
  CHAR_ALNUM = CHAR_ALPHA | CHAR_DIGIT,
  CHAR_IDNUM = CHAR_IDSTART | CHAR_DIGIT,
  CHAR_GRAPH = CHAR_ALNUM | CHAR_PUNCT,
};

inline constexpr unsigned char HEX_NOT_A_DIGIT = 99;

namespace chars_detail {

constexpr int class_of(int c) {
  if (c == 0) return CHAR_CONTROL | CHAR_NVSPACE;
  if (c == '\t') return CHAR_BLANK | CHAR_CONTROL | CHAR_SPACE | CHAR_NVSPACE;
  if (c == '\n' || c == '\r') return CHAR_CONTROL | CHAR_SPACE | CHAR_VSPACE;
  if (c == '\v' || c == '\f') return CHAR_CONTROL | CHAR_SPACE | CHAR_NVSPACE;
  if (c < 0x20 || c == 0x7f) return CHAR_CONTROL;
  if (c == ' ') return CHAR_BLANK | CHAR_PRINT | CHAR_SPACE | CHAR_NVSPACE;
  if (c >= '0' && c <= '9') return CHAR_DIGIT | CHAR_PRINT | CHAR_XDIGIT;
  if (c >= 'A' && c <= 'Z') return CHAR_UPPER | CHAR_PRINT | CHAR_IDSTART | (c <= 'F' ? CHAR_XDIGIT : 0);
  if (c >= 'a' && c <= 'z') return CHAR_LOWER | CHAR_PRINT | CHAR_IDSTART | (c <= 'f' ? CHAR_XDIGIT : 0);
  if (c == '_') return CHAR_PUNCT | CHAR_PRINT | CHAR_IDSTART;
  if (c < 0x7f) return CHAR_PUNCT | CHAR_PRINT;
  return 0;
}

constexpr int lower_of(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
constexpr int upper_of(int c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

constexpr int hex_of(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return HEX_NOT_A_DIGIT;
}

template <typename T>
constexpr std::array<T, 256> make_table(int (*value)(int)) {
  std::array<T, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<T>(value(c));
  return table;
}

}  // namespace chars_detail

// Indexed by the unsigned byte value.
inline constexpr std::array<std::uint16_t, 256> char_class_table =
    chars_detail::make_table<std::uint16_t>(chars_detail::class_of);
inline constexpr std::array<unsigned char, 256> char_lower_table =
    chars_detail::make_table<unsigned char>(chars_detail::lower_of);
inline constexpr std::array<unsigned char, 256> char_upper_table =
    chars_detail::make_table<unsigned char>(chars_detail::upper_of);
// '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15, every other byte 99.
inline constexpr std::array<unsigned char, 256> hex_value_table =
    chars_detail::make_table<unsigned char>(chars_detail::hex_of);

// The tables are constant; this exists for the readers that prepare them.
void hex_table_init();

inline bool char_has(unsigned char c, std::uint16_t mask) { return (char_class_table[c] & mask) != 0; }
inline bool char_is_space(unsigned char c) { return char_has(c, CHAR_SPACE); }
inline bool char_is_digit(unsigned char c) { return char_has(c, CHAR_DIGIT); }
inline bool char_is_xdigit(unsigned char c) { return char_has(c, CHAR_XDIGIT); }
inline bool char_is_alpha(unsigned char c) { return char_has(c, CHAR_ALPHA); }
inline bool char_is_alnum(unsigned char c) { return char_has(c, CHAR_ALNUM); }
inline bool char_is_idstart(unsigned char c) { return char_has(c, CHAR_IDSTART); }
inline bool char_is_idnum(unsigned char c) { return char_has(c, CHAR_IDNUM); }
inline char char_to_lower(unsigned char c) { return static_cast<char>(char_lower_table[c]); }
inline char char_to_upper(unsigned char c) { return static_cast<char>(char_upper_table[c]); }
inline bool hex_is_digit(unsigned char c) { return hex_value_table[c] != HEX_NOT_A_DIGIT; }
inline unsigned hex_value(unsigned char c) { return hex_value_table[c]; }
