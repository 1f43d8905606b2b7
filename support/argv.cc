/*
 * Copies, frees, parses and writes null-terminated argument vectors. Splitting alternates between
 * skipping white space and collecting one word into a scratch buffer, which is then duplicated
 * into a growing array. Writing puts a backslash before the characters that the splitter treats
 * specially. Arrays and strings are separate heap blocks, so a vector made here is released as a
 * whole with argv_release.
 */
#include "support/argv.h"

#include <cstdlib>
#include <cstring>

#include "support/checked_alloc.h"
#include "support/chars.h"

char **argv_copy(char *const *vector) {
  if (vector == nullptr) return nullptr;
  int count = argv_length(vector);
  auto **copy = static_cast<char **>(checked_malloc((static_cast<std::size_t>(count) + 1) * sizeof(char *)));
  for (int i = 0; i < count; ++i) copy[i] = checked_strdup(vector[i]);
  copy[count] = nullptr;
  return copy;
}

void argv_release(char **vector) {
  if (vector == nullptr) return;
  for (char **p = vector; *p != nullptr; ++p) std::free(*p);
  std::free(vector);
}

int argv_length(char *const *vector) {
  int count = 0;
  if (vector != nullptr)
    while (vector[count] != nullptr) ++count;
  return count;
}

namespace {

const char *skip_space(const char *p) {
  while (*p != '\0' && char_is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Collects one word from p into word; returns the position after it.
const char *collect_word(const char *p, char *word) {
  bool escaped = false, in_single = false, in_double = false;
  char *out = word;
  for (; *p != '\0'; ++p) {
    char c = *p;
    // The escape is handled before the quote states, so a backslash also works inside single
    // quotes. Quotes may open in mid-word: `a"b c"d` gives `ab cd`.
    if (escaped) {
      *out++ = c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (in_single) {
      if (c == '\'') in_single = false; else *out++ = c;
    } else if (in_double) {
      if (c == '"') in_double = false; else *out++ = c;
    } else if (char_is_space(static_cast<unsigned char>(c))) {
      break;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '"') {
      in_double = true;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
  return p;
}

bool needs_escape(char c) {
  return c == '\\' || c == '\'' || c == '"' || char_is_space(static_cast<unsigned char>(c));
}

}  // namespace

char **argv_split_words(const char *text) {
  if (text == nullptr) return nullptr;
  // One buffer serves every word, since a word never has more characters than the text it comes
  // from.
  char *word = static_cast<char *>(checked_malloc(std::strlen(text) + 1));
  std::size_t room = 8, count = 0;
  auto **vector = static_cast<char **>(checked_malloc(room * sizeof(char *)));
  const char *p = text;
  do {
    p = skip_space(p);
    // One slot stays reserved for the terminating null, so with room for 8 the array grows before
    // the eighth word.
    if (count >= room - 1) {
      room *= 2;
      vector = static_cast<char **>(checked_realloc(vector, room * sizeof(char *)));
    }
    p = collect_word(p, word);
    vector[count++] = checked_strdup(word);
    vector[count] = nullptr;
    // Skipping trailing white space here keeps "a " from producing an extra empty word.
    p = skip_space(p);
  } while (*p != '\0');
  std::free(word);
  return vector;
}

int argv_write_file(char *const *vector, std::FILE *stream) {
  if (stream == nullptr) return 1;
  for (; vector != nullptr && *vector != nullptr; ++vector) {
    for (const char *p = *vector; *p != '\0'; ++p) {
      if (needs_escape(*p) && std::fputc('\\', stream) == EOF) return 1;
      if (std::fputc(*p, stream) == EOF) return 1;
    }
    if (std::fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}
