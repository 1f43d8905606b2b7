// The demangling front end: the style table, selecting styles by value and
// by name, and the dispatch of a name under each style and option word.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "demangle/demangle.h"

namespace {

std::optional<std::string> demangled(const char *mangled, std::int32_t options) {
  char *text = demangle_name(mangled, options);
  if (text == nullptr) return std::nullopt;
  std::string result = text;
  std::free(text);
  return result;
}

// Every test starts and ends under the initial "auto" style.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(demangle_select_style(DEMANGLE_STYLE_AUTO), DEMANGLE_STYLE_AUTO); }
  void TearDown() override { demangle_select_style(DEMANGLE_STYLE_AUTO); }
};

constexpr std::int32_t kMessageOptions = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI;

TEST_F(FrontEnd, StyleTable) {
  EXPECT_EQ(demangle_style, DEMANGLE_STYLE_AUTO);
  int rows = 0;
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row) {
    ++rows;
    EXPECT_NE(row->description, nullptr);
  }
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(demangle_style_table[12].value, 0);

  struct {
    const char *name;
    int value;
  } const names[] = {
      {"none", -1},      {"auto", 0x100},  {"vok", 0x200},    {"lucid", 0x400},
      {"arm", 0x800},    {"hp", 0x1000},   {"edg", 0x2000},   {"vok-v3", 0x4000},
      {"java", 0x4},     {"nolt", 0x8000}, {"dlang", 0x10000}, {"rust", 0x20000},
      {"VOK-V3", 0},     {"Auto", 0},      {"", 0},           {"auto ", 0},
      {"automatic", 0},
  };
  for (const auto &n : names) EXPECT_EQ(demangle_style_by_name(n.name), n.value) << n.name;
}

TEST_F(FrontEnd, SelectStyle) {
  EXPECT_EQ(demangle_select_style(0x8000), 0x8000);
  EXPECT_EQ(demangle_style, 0x8000);
  for (int bad : {3, 0, 0x3ff04, 0x300, 0x40000, -2}) {
    EXPECT_EQ(demangle_select_style(bad), 0) << bad;
    EXPECT_EQ(demangle_style, 0x8000);
  }
  EXPECT_EQ(demangle_select_style(DEMANGLE_STYLE_JAVA), DEMANGLE_STYLE_JAVA);
  EXPECT_EQ(demangle_select_style(-1), -1);
  EXPECT_EQ(demangle_style, -1);
}

TEST_F(FrontEnd, NoneCopiesEveryName) {
  demangle_select_style(DEMANGLE_STYLE_NONE);
  for (const char *name : {"_Z1fv", "foo__3Bar", "_D3foo3bari", "", "anything"})
    EXPECT_EQ(demangled(name, kMessageOptions), name);
  // Even option words with their own style bits.
  EXPECT_EQ(demangled("_Z1fv", DEMANGLE_STYLE_VOK_V3 | kMessageOptions), "_Z1fv");
}

TEST_F(FrontEnd, AutoTriesCurrentAbiThenOldStyle) {
  EXPECT_EQ(demangled("_Z1fv", kMessageOptions), "f()");
  EXPECT_EQ(demangled("_ZN3foo3barEv", 0), "foo::bar");
  EXPECT_EQ(demangled("main", kMessageOptions), std::nullopt);
  EXPECT_EQ(demangled("", kMessageOptions), std::nullopt);
  // D is not tried under "auto".
  EXPECT_EQ(demangled("_D3foo3barFiZv", kMessageOptions), std::nullopt);
}

TEST_F(FrontEnd, OptionStyleBitsOverrideTheCurrentStyle) {
  EXPECT_EQ(demangled("_ZN4java4lang6StringE", kMessageOptions), "java::lang::String");
  EXPECT_EQ(demangled("_ZN4java4lang6StringE", DEMANGLE_OPT_JAVA), "java.lang.String");
  EXPECT_EQ(demangled("_D3foo3barFiZv", DEMANGLE_STYLE_DLANG), "foo.bar(int)");
  EXPECT_EQ(demangled("pkg__sub", DEMANGLE_STYLE_NOLT), "pkg.sub");
  // And the current style is added to a word without style bits.
  demangle_select_style(DEMANGLE_STYLE_DLANG);
  EXPECT_EQ(demangled("_D3foo3barFiZv", 0), "foo.bar(int)");
  EXPECT_EQ(demangled("_Z1fv", kMessageOptions | DEMANGLE_STYLE_AUTO), "f()");
}

TEST_F(FrontEnd, VokV3ReturnsTheCurrentAbiResultAlone) {
  demangle_select_style(DEMANGLE_STYLE_VOK_V3);
  EXPECT_EQ(demangled("_Z1fv", kMessageOptions), "f()");
  // Not even the Rust post-pass runs.
  EXPECT_EQ(demangled("_ZN3foo3bar17h9a1b2c3d4e5f6a7bE", 0), "foo::bar::h9a1b2c3d4e5f6a7b");
  EXPECT_EQ(demangled("foo__3Bar", kMessageOptions), std::nullopt);
}

TEST_F(FrontEnd, RustLegacyNames) {
  EXPECT_EQ(demangled("_ZN3foo3bar17h9a1b2c3d4e5f6a7bE", kMessageOptions), "foo::bar");
  EXPECT_EQ(demangled("_ZN10_$LT$T$GT$3foo17h9a1b2c3d4e5f6a7bE", kMessageOptions), "<T>::foo");
  // Not Rust paths: the C++ text under "auto", nothing under "rust".
  EXPECT_EQ(demangled("_ZN3foo3bar17h0000000000000123E", kMessageOptions),
            "foo::bar::h0000000000000123");
  EXPECT_EQ(demangled("_ZN3foo3bar17h0123456789abcdefE", kMessageOptions),
            "foo::bar::h0123456789abcdef");

  demangle_select_style(DEMANGLE_STYLE_RUST);
  EXPECT_EQ(demangled("_ZN4core3mem7replace17h9a1b2c3d4e5f6a7bE", kMessageOptions),
            "core::mem::replace");
  EXPECT_EQ(demangled("_ZN3foo3bar17h0000000000000123E", kMessageOptions), std::nullopt);
  EXPECT_EQ(demangled("_Z1fv", kMessageOptions), std::nullopt);
  EXPECT_EQ(demangled("foo__3Bar", kMessageOptions), std::nullopt);
}

TEST_F(FrontEnd, NoltAlwaysAnswers) {
  demangle_select_style(DEMANGLE_STYLE_NOLT);
  EXPECT_EQ(demangled("_ada_main", 0), "main");
  EXPECT_EQ(demangled("Main", 0), "<Main>");
}

// Version-script matching switches demangling off around one call to get
// the plain name, then back on.
TEST_F(FrontEnd, SwitchingOffAroundOneCall) {
  std::int32_t saved = demangle_style;
  demangle_select_style(DEMANGLE_STYLE_NONE);
  EXPECT_EQ(demangled("_Z1fv", 0), "_Z1fv");
  demangle_select_style(saved);
  EXPECT_EQ(demangled("_Z1fv", kMessageOptions), "f()");
}

}  // namespace
