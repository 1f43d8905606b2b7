/*
 * Checks the character tables over the whole byte range: class masks, case maps and hex values.
 * The results must not depend on the locale, so bytes from 0x80 up belong to no class and keep
 * their value in both case maps. The hex table is the one that has to be filled by a call before
 * it is read.
 */
#include "support/chars.h"

#include <gtest/gtest.h>

namespace {

TEST(Chars, ClassesOfRepresentativeCharacters) {
  struct Row {
    int c;
    std::uint16_t mask;
  };
  // Rows are taken at the edges of ranges: F and G, or f and g, differ by the bit 0x0100, which
  // the digits carry too.
  const Row rows[] = {
      {0, 0x0802},   {'\x01', 0x0002}, {'\t', 0x0843}, {'\n', 0x0442}, {'\r', 0x0442}, {'\v', 0x0842},
      {'\f', 0x0842}, {' ', 0x0851},   {'!', 0x0030},  {'~', 0x0030},  {'_', 0x0230},  {'0', 0x0114},
      {'9', 0x0114}, {'A', 0x0390},    {'F', 0x0390},  {'G', 0x0290},  {'Z', 0x0290},  {'a', 0x0318},
      {'f', 0x0318}, {'g', 0x0218},    {'z', 0x0218},  {0x7f, 0x0002}, {0x80, 0},      {0xe9, 0},
      {0xff, 0},
  };
  for (const Row &row : rows) EXPECT_EQ(char_class_table[row.c], row.mask) << "character " << row.c;
}

TEST(Chars, EveryPrintableCharacterHasOneKind) {
  for (int c = 0x21; c < 0x7f; ++c) {
    bool letter_or_digit = char_is_alnum(static_cast<unsigned char>(c));
    bool punct = char_has(static_cast<unsigned char>(c), CHAR_PUNCT);
    // Unequal booleans mean exactly one is true, so a character that is both kinds or neither
    // fails.
    EXPECT_NE(letter_or_digit, punct) << "character " << c;
    EXPECT_TRUE(char_has(static_cast<unsigned char>(c), CHAR_GRAPH));
  }
}

// An identifier may start with an underscore but not with a digit, which is allowed only after the
// start.
TEST(Chars, UnderscoreStartsIdentifiersButIsNoLetter) {
  EXPECT_TRUE(char_is_idstart('_'));
  EXPECT_FALSE(char_is_alpha('_'));
  EXPECT_TRUE(char_is_idnum('7'));
  EXPECT_FALSE(char_is_idstart('7'));
}

TEST(Chars, CaseMapsTouchOnlyAsciiLetters) {
  for (int c = 0; c < 256; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(char_lower_table[c], upper ? c + 32 : c);
    EXPECT_EQ(char_upper_table[c], lower ? c - 32 : c);
  }
  // The function returns a char, which may be signed, so the expected value is cast the same way
  // before comparing.
  EXPECT_EQ(char_to_lower(0xe9), static_cast<char>(0xe9));
  EXPECT_FALSE(char_is_alpha(0xe9));
  EXPECT_FALSE(char_is_space(0xe9));
}

TEST(Chars, HexValues) {
  hex_table_init();
  for (int c = 0; c < 256; ++c) {
    // For example b gives 98 - 97 + 10 = 11. The value 99 marks every character that is no hex
    // digit, and hex_is_digit must agree with it.
    int expected = c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : 99;
    EXPECT_EQ(hex_value_table[c], expected) << "character " << c;
    EXPECT_EQ(hex_is_digit(static_cast<unsigned char>(c)), expected != 99);
  }
}

}  // namespace
