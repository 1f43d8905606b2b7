// The growable character buffer in which the old-style demangler builds every
// piece of its output. It holds text without a terminating NUL; only the final
// result gets one. Storage grows geometrically through the checked allocator,
// so running out of memory ends the program instead of failing a name.
#pragma once

#include <cstddef>
#include <string_view>

struct demangle_text {
  char *start = nullptr;  // all three null while the text has no storage
  char *end = nullptr;    // end of the characters
  char *limit = nullptr;  // end of the storage

  demangle_text() = default;
  explicit demangle_text(std::string_view characters);
  demangle_text(const demangle_text &) = delete;
  demangle_text &operator=(const demangle_text &) = delete;
  demangle_text(demangle_text &&other) noexcept;
  demangle_text &operator=(demangle_text &&other) noexcept;
  ~demangle_text();

  std::size_t length() const { return static_cast<std::size_t>(end - start); }
  bool empty() const { return start == end; }
  std::size_t capacity() const { return static_cast<std::size_t>(limit - start); }
  std::string_view view() const { return {start, length()}; }
  char last() const { return empty() ? '\0' : end[-1]; }
  char first() const { return empty() ? '\0' : *start; }
  void clear() { end = start; }
  // Cuts the text to its first n characters (n no larger than the length).
  void truncate(std::size_t n) { end = start + n; }
};

// Ensures room for n more characters: a text without storage gets max(n, 32);
// one with too little room grows to twice (n + length).
void demangle_text_reserve(demangle_text &text, std::size_t n);
void demangle_text_append_n(demangle_text &text, const char *characters, std::size_t n);
void demangle_text_append(demangle_text &text, std::string_view characters);
void demangle_text_prepend_n(demangle_text &text, const char *characters, std::size_t n);
void demangle_text_prepend(demangle_text &text, std::string_view characters);
void demangle_text_append_text(demangle_text &text, const demangle_text &other);
// Appends "T" and the decimal index: the printed form of an unresolved
// template parameter.
void demangle_text_append_template_index(demangle_text &text, int index);
// Frees the storage; the text is empty afterwards.
void demangle_text_release(demangle_text &text);
// Ends the text with a NUL and hands its storage to the caller (free() it);
// the text is empty afterwards.
char *demangle_text_finish(demangle_text &text);
