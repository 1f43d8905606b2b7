// Concatenation of null-terminated lists of strings.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/argv.h"
#include "support/checked_alloc.h"

// Must point to a large enough buffer before concat_strings_into_static is called.
char *concat_strings_static_buffer = nullptr;

namespace {

// Leaves out the terminator, and gives 0 when first is null. Walking the list uses up args, so a
// second pass needs its own copy.
std::size_t length_of(const char *first, va_list args) {
  std::size_t total = 0;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) total += std::strlen(s);
  return total;
}

char *copy_into(char *destination, const char *first, va_list args) {
  char *out = destination;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) {
    std::size_t length = std::strlen(s);
    std::memcpy(out, s, length);
    out += length;
  }
  *out = '\0';
  return destination;
}

// Measures the list, then copies it into a new checked block.
char *concat_new(const char *first, va_list args) {
  va_list again;
  // Taken before length_of advances args; otherwise copy_into would start past the end of the
  // list.
  va_copy(again, args);
  std::size_t total = length_of(first, args);
  // For "ab" and "c" the total is 3 and the block 4 bytes, the last for the terminator.
  char *result = copy_into(static_cast<char *>(checked_malloc(total + 1)), first, again);
  va_end(again);
  return result;
}

}  // namespace

char *concat_strings(const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = concat_new(first, args);
  va_end(args);
  return result;
}

char *concat_strings_replace(char *old, const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = concat_new(first, args);
  va_end(args);
  // Freed only after the copy, so old may itself be one of the strings joined.
  std::free(old);
  return result;
}

std::size_t concat_strings_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t total = length_of(first, args);
  va_end(args);
  return total;
}

char *concat_strings_into(char *destination, const char *first, ...) {
  va_list args;
  va_start(args, first);
  // The destination needs concat_strings_length plus one bytes and must not overlap the strings,
  // since copy_into uses memcpy.
  copy_into(destination, first, args);
  va_end(args);
  return destination;
}

char *concat_strings_into_static(const char *first, ...) {
  va_list args;
  va_start(args, first);
  copy_into(concat_strings_static_buffer, first, args);
  va_end(args);
  return concat_strings_static_buffer;
}
