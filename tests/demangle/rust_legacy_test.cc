// Recognising Rust legacy paths in current-ABI output and rewriting them.

#include "demangle/rust_legacy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Checks how a demangled C++ path is recognised as a Rust one and then turned into Rust spelling.
// The recogniser looks at the trailing hash and at the characters before it; the rewriter then
// works in place, decoding escapes and cutting off the hash. The last test sends mangled symbols
// through both steps, where a path that isn't recognised yields no name at all.
constexpr const char *kHash = "::h9a1b2c3d4e5f6a7b";  // 14 distinct digits

// Takes the string by value to have a writable copy. The rewriter shortens the characters but
// can't change the string's size, so the result is rebuilt from c_str() up to the new terminator.
std::string rewritten(std::string text) {
  demangle_rust_unescape(text.data());
  return text.c_str();
}

// Sixteen hexadecimal digits aren't enough: their variety counts too. 0000000000000123 has 4
// distinct digits and fails, 01234567899abcde repeats the 9 and passes with 15, and using all 16
// fails in any order.
TEST(RustLegacy, RecognisesHashSuffix) {
  struct {
    std::string text;
    int expected;
  } const cases[] = {
      {std::string("foo::bar") + kHash, 1},
      {std::string("a..b.c") + kHash, 1},
      {std::string("_$LT$T$u20$as$u20$a..B$GT$") + kHash, 1},
      {kHash, 0},                                  // nothing before the hash
      {"a::h0000000000000123", 0},                 // 4 distinct digits
      {"a::h0123456789abcdef", 0},                 // all 16
      {"a::h012345678abcdef9", 0},                 // all 16, reordered
      {"a::h01234567899abcde", 1},                 // 15
      {"a::h9A1b2c3d4e5f6a7b", 0},                 // upper-case digit
      {"a::h9a1b2c3d4e5f6a7g", 0},                 // not hexadecimal
      {"a::g9a1b2c3d4e5f6a7b", 0},                 // no 'h'
      {"a:h9a1b2c3d4e5f6a7bb", 0},                 // one colon
      {std::string("a...b") + kHash, 0},           // three dots
      {std::string("a$XX$b") + kHash, 0},          // unknown escape
      {std::string("a$LT") + kHash, 0},            // unfinished escape
      {std::string("a b") + kHash, 0},             // a space
      {std::string("a<b>") + kHash, 0},            // C++ template text
  };
  for (const auto &c : cases) EXPECT_EQ(demangle_rust_has_hash_suffix(c.text.c_str()), c.expected) << c.text;
  EXPECT_EQ(demangle_rust_has_hash_suffix(nullptr), 0);
}

// An underscore is dropped only where it starts a component and precedes an escape. Two dots
// become "::" and a single one "-". No replacement is longer than its source, which lets the
// rewriting run in place.
TEST(RustLegacy, RewritesEscapesAndDropsTheHash) {
  struct {
    std::string text;
    const char *expected;
  } const cases[] = {
      {std::string("foo::bar") + kHash, "foo::bar"},
      {std::string("_$LT$T$GT$::foo") + kHash, "<T>::foo"},
      {std::string("a::_$u7e$x") + kHash, "a::~x"},
      {std::string("a_$LT$") + kHash, "a_<"},  // '_' inside a component stays
      {std::string("a..b.c") + kHash, "a::b-c"},
      {std::string("$C$$SP$$BP$$RF$$LP$$RP$") + kHash, ",@*&()"},
      {std::string("$u20$$u22$$u27$$u2b$$u3b$$u5b$$u5d$$u7b$$u7d$$u7e$") + kHash, " \"'+;[]{}~"},
      {std::string("ab$ZZ$cd") + kHash, "ab?"},  // a bad escape cuts the text
      {std::string("ab%cd") + kHash, "ab?"},
  };
  for (const auto &c : cases) EXPECT_EQ(rewritten(c.text), c.expected) << c.text;
  demangle_rust_unescape(nullptr);  // left alone
}

TEST(RustLegacy, TakeEscape) {
  const char input[] = "$LT$rest";
  char output[8] = {};
  const char *in = input;
  char *out = output;
  // A mismatch moves neither pointer, so a caller can try one escape after another at the same
  // position.
  EXPECT_EQ(demangle_rust_take_escape(&in, &out, "$GT$", '>'), 0);
  EXPECT_EQ(in, input);
  EXPECT_EQ(demangle_rust_take_escape(&in, &out, "$LT$", '<'), 1);
  EXPECT_STREQ(in, "rest");
  EXPECT_EQ(out, output + 1);
  EXPECT_EQ(output[0], '<');
}

// Copies the result and frees the block, which belongs to the caller; null becomes nullopt.
std::optional<std::string> rust(const char *mangled) {
  char *text = demangle_rust_name(mangled, 0);
  if (text == nullptr) return std::nullopt;
  std::string result = text;
  std::free(text);
  return result;
}

// The length 17 covers the 'h' and its 16 digits. A valid C++ name without a hash, such as
// _ZN3foo3barEv, gives nullopt, not its C++ text.
TEST(RustLegacy, DemanglesThroughTheCurrentAbi) {
  EXPECT_EQ(rust("_ZN3foo3bar17h9a1b2c3d4e5f6a7bE"), "foo::bar");
  EXPECT_EQ(rust("_ZN4core3mem7replace17h9a1b2c3d4e5f6a7bE"), "core::mem::replace");
  EXPECT_EQ(rust("_ZN10_$LT$T$GT$3foo17h9a1b2c3d4e5f6a7bE"), "<T>::foo");
  EXPECT_EQ(rust("_ZN3foo3bar17h0000000000000123E"), std::nullopt);
  EXPECT_EQ(rust("_ZN3foo3barEv"), std::nullopt);
  EXPECT_EQ(rust("not a symbol"), std::nullopt);
}

}  // namespace
