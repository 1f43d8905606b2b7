// Section patterns by shape: the shortcut of each shape decides every name
// as the full matcher does, and the shapes that need the full matcher are
// left to it.
#include <gtest/gtest.h>

#include <cstring>

#include "qv/script/section_pattern.h"
#include "support/filenames.h"

namespace {

// How the mapping pass matches: a plain name by comparison, anything with a
// shell-pattern character by the full matcher.
bool full_match(const char *pattern, const char *name) {
  if (std::strpbrk(pattern, "?*[") == nullptr) return std::strcmp(pattern, name) == 0;
  return wildcard_match(pattern, name, 0) == 0;
}

TEST(SectionPattern, ShapesOfPatterns) {
  using P = lang_section_pattern;
  struct row {
    const char *pattern;
    P::shape kind;
    uint32_t prefix, suffix;
  };
  const row rows[] = {
      {".text", P::kLiteral, 0, 0},
      {"\\weird", P::kLiteral, 0, 0},  // no pattern character: compared as it is
      {".text.*", P::kOneStar, 6, 0},
      {".text.*_unlikely", P::kOneStar, 6, 9},
      {"*", P::kOneStar, 0, 0},
      {"*.o", P::kOneStar, 0, 2},
      {".text.*.*", P::kUnplanned, 0, 0},
      {".text.?", P::kUnplanned, 0, 0},
      {".text.[ab]*", P::kUnplanned, 0, 0},
      {".tex\\t*", P::kUnplanned, 0, 0},
      {"a*\\*", P::kUnplanned, 0, 0},
  };
  for (const row &r : rows) {
    const P shape = lang_section_pattern_of(r.pattern);
    EXPECT_EQ(shape.kind, r.kind) << r.pattern;
    if (r.kind == P::kOneStar) {
      EXPECT_EQ(shape.prefix_length, r.prefix) << r.pattern;
      EXPECT_EQ(shape.suffix_length, r.suffix) << r.pattern;
    }
  }
  EXPECT_EQ(lang_section_pattern_of(nullptr).kind, P::kUnplanned);
}

TEST(SectionPattern, ShortcutsMatchAsTheFullMatcher) {
  const char *const patterns[] = {".text",  ".text.*", ".text.*_unlikely", "*", "*_unlikely",
                                  ".t*y",   "ab*ba",   "\\weird",          ".text.unlikely"};
  const char *const names[] = {"",          ".text",     ".text.",      ".text.a",
                               ".tex",      ".text.x_unlikely", "_unlikely", ".text._unlikely",
                               ".text.unlikely", ".text.unlikely.y", "aba", "abba",
                               "abxba",     "\\weird",   "weird",       ".ty"};
  for (const char *pattern : patterns) {
    const lang_section_pattern shape = lang_section_pattern_of(pattern);
    ASSERT_NE(shape.kind, lang_section_pattern::kUnplanned) << pattern;
    for (const char *name : names)
      EXPECT_EQ(lang_section_pattern_matches(shape, pattern, name), full_match(pattern, name))
          << pattern << " vs " << name;
  }
}

}  // namespace
