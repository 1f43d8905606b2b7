// Shell-style wildcard matching.
#include "support/chars.h"
#include "support/filenames.h"

namespace {

struct matcher {
  const char *string_start;
  int flags;

  // Goes through unsigned char so that bytes above 127 index the table from its start and compare
  // as positive values in ranges.
  unsigned char fold(char c) const {
    auto u = static_cast<unsigned char>(c);
    return (flags & WILDCARD_CASEFOLD) ? char_lower_table[u] : u;
  }
  bool escapes() const { return !(flags & WILDCARD_NOESCAPE); }

  // A '.' that only a literal '.' may match.
  bool leading_period(const char *s, int match_flags) const {
    // The string_start test comes first, so s[-1] is never read before the string.
    return (match_flags & WILDCARD_PERIOD) && *s == '.' &&
           (s == string_start || ((match_flags & WILDCARD_PATHNAME) && s[-1] == '/'));
  }

  // Reads the bracket expression after '['; the position after its ']', or
  // null when it is not terminated. *matched tells whether c is in it.
  const char *bracket(const char *p, char c, bool *matched) const {
    bool negate = *p == '!' || *p == '^';
    if (negate) ++p;
    bool found = false;
    // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a'.
    for (bool first = true;; first = false) {
      if (*p == '\0') return nullptr;
      if (*p == ']' && !first) break;
      if (escapes() && *p == '\\' && *++p == '\0') return nullptr;
      unsigned char low = fold(*p++), high = low;
      // A '-' just before the closing ']' is no range but a member, read on the next turn: "[a-]"
      // holds 'a' and '-'.
      if (*p == '-' && p[1] != ']' && p[1] != '\0') {
        ++p;
        if (escapes() && *p == '\\' && *++p == '\0') return nullptr;
        high = fold(*p++);
      }
      unsigned char folded = fold(c);
      if (folded >= low && folded <= high) found = true;
    }
    *matched = found != negate;
    return p + 1;
  }

  // Walks pattern and string together, one string character per turn; only a star recurses, to try
  // the rest of the pattern at later positions.
  bool match(const char *p, const char *s, int match_flags) const {
    for (char c; (c = *p++) != '\0'; ++s) {
      switch (c) {
        case '?':
          if (*s == '\0' || ((match_flags & WILDCARD_PATHNAME) && *s == '/') || leading_period(s, match_flags))
            return false;
          break;
        case '[': {
          if (*s == '\0' || ((match_flags & WILDCARD_PATHNAME) && *s == '/') || leading_period(s, match_flags))
            return false;
          bool matched = false;
          p = bracket(p, *s, &matched);
          // An unterminated bracket fails the whole match; '[' is not then taken literally.
          if (p == nullptr || !matched) return false;
          break;
        }
        case '*': {
          if (leading_period(s, match_flags)) return false;
          // Stars and question marks after the star: each '?' takes one character.
          for (c = *p++; c == '?' || c == '*'; c = *p++) {
            if ((match_flags & WILDCARD_PATHNAME) && *s == '/') return false;
            if (c == '?') {
              if (*s == '\0') return false;
              ++s;
            }
          }
          if (c == '\0') return true;
          // Steps back so that p again starts at c, which the recursive match must read itself.
          --p;
          // The literal that must come next spares useless recursion: for "*b" on "aab" only the
          // last position is tried. A '[' has no single such character, so every position is.
          unsigned char next = fold(escapes() && c == '\\' ? p[1] : c);
          for (; *s != '\0'; ++s)
            if ((c == '[' || fold(*s) == next) && match(p, s, match_flags & ~WILDCARD_PERIOD)) return true;
          return false;
        }
        case '\\':
          if (escapes()) {
            c = *p++;
            if (c == '\0') return false;
          }
          [[fallthrough]];
        default:
          // A string that has run out fails here too, its null differing from c, so s never passes
          // the terminator.
          if (fold(c) != fold(*s)) return false;
      }
    }
    // With WILDCARD_LEADING_DIR, "foo" also matches "foo/bar".
    return *s == '\0' || ((match_flags & WILDCARD_LEADING_DIR) && *s == '/');
  }
};

}  // namespace

// Returns 0 for a match and 1 for none, as fnmatch does, so the result must not be read as a
// boolean.
int wildcard_match(const char *pattern, const char *string, int flags) {
  matcher m{string, flags};
  return m.match(pattern, string, flags) ? 0 : 1;
}
