// How a section name is matched against one section pattern of a script.
// Nearly every pattern is a plain name or a literal prefix and suffix around
// one '*', and the mapping pass matches each against thousands of section
// names: for those shapes the lengths settle the match without walking the
// pattern character by character.
#pragma once

#include <cstdint>

struct lang_section_pattern {
  enum shape : uint8_t {
    kUnplanned = 0,  // decided by lang_name_match
    kLiteral,        // the whole name
    kOneStar,        // prefix, '*', suffix: none of them special
  };
  shape kind;
  uint32_t prefix_length;  // kOneStar: the characters before the '*'
  uint32_t suffix_length;  // kOneStar: the characters after it
};

// The shape of `pattern` (null: kUnplanned).
lang_section_pattern lang_section_pattern_of(const char *pattern);
// Whether `name` matches `pattern`, whose shape is `shape`, as lang_name_match
// decides; false for kUnplanned, which the caller must decide itself.
bool lang_section_pattern_matches(const lang_section_pattern &shape, const char *pattern,
                                  const char *name);
