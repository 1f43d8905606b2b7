// Section patterns by shape: a plain name, or one '*' between literal parts.
#include "qv/script/section_pattern.h"

#include <cstring>

lang_section_pattern lang_section_pattern_of(const char *pattern) {
  if (pattern == nullptr) return {};
  const size_t special = std::strcspn(pattern, "?*[");
  if (pattern[special] == '\0') return {lang_section_pattern::kLiteral, 0, 0};
  // One star and nothing else that a shell pattern treats specially; an
  // escape anywhere leaves the pattern to the full matcher.
  if (pattern[special] != '*' || std::strpbrk(pattern, "\\") != nullptr) return {};
  const char *suffix = pattern + special + 1;
  if (std::strpbrk(suffix, "?*[") != nullptr) return {};
  return {lang_section_pattern::kOneStar, static_cast<uint32_t>(special),
          static_cast<uint32_t>(std::strlen(suffix))};
}

bool lang_section_pattern_matches(const lang_section_pattern &shape, const char *pattern,
                                  const char *name) {
  switch (shape.kind) {
    case lang_section_pattern::kLiteral: return std::strcmp(pattern, name) == 0;
    case lang_section_pattern::kOneStar: {
      const uint32_t prefix = shape.prefix_length, suffix = shape.suffix_length;
      if (std::strncmp(name, pattern, prefix) != 0) return false;
      if (suffix == 0) return true;
      const size_t rest = std::strlen(name + prefix);
      return rest >= suffix &&
             std::memcmp(name + prefix + rest - suffix, pattern + prefix + 1, suffix) == 0;
    }
    case lang_section_pattern::kUnplanned: break;
  }
  return false;
}
