// Comparison and hashing of file names.
#include <cstdlib>

#include "support/chars.h"
#include "support/filenames.h"

namespace {

// A byte as the file-name rules see it: lower-cased, '/' counted as '\\'.
int mapped(char c) {
  unsigned char folded = char_lower_table[static_cast<unsigned char>(c)];
  return folded == '/' ? '\\' : folded;
}

}  // namespace

// Bytes are compared after mapping, so "A/b" and "a\B" give 0. The sign of the result orders the
// folded bytes, and n of 0 counts as equal.
int fname_compare_n(const char *a, const char *b, std::size_t n) {
  for (; n != 0; --n, ++a, ++b) {
    int difference = mapped(*a) - mapped(*b);
    if (difference != 0 || *a == '\0') return difference;
  }
  return 0;
}

int fname_compare(const char *a, const char *b) { return fname_compare_n(a, b, SIZE_MAX); }

int fname_equal(const char *a, const char *b) { return fname_compare(a, b) == 0; }

std::uint32_t fname_hash(const char *name) {
  std::uint32_t h = 0;
  for (; *name != '\0'; ++name) {
    // Separators fold to '/' here but to '\\' in mapped(); either direction gives both spellings
    // one hash, as fname_equal needs.
    char c = *name == '\\' ? '/' : *name;
    h = h * 67 + char_lower_table[static_cast<unsigned char>(c)] - 113;
  }
  return h;
}

int fname_same_canonical(const char *a, const char *b) {
  char *canonical_a = canonical_path(a);
  char *canonical_b = canonical_path(b);
  // A path that yields no canonical form equals nothing, not even itself. Both results are freed
  // on either outcome, and free accepts null.
  int same = canonical_a != nullptr && canonical_b != nullptr && fname_equal(canonical_a, canonical_b);
  std::free(canonical_a);
  std::free(canonical_b);
  return same;
}
