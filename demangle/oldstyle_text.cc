/*
 * Manages the storage of a growable text through three pointers that are either all null or all
 * set. The append and prepend functions first reserve room, then move or copy characters, then
 * advance the end. Reserving can move the storage, so pointers and views into a text do not
 * outlive a growing call; both operations therefore treat characters taken from the text itself
 * separately. Release and finish return the text to its state without storage, after which it can
 * be filled again.
 */
#include "demangle/oldstyle_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/checked_alloc.h"

namespace {

// Larger texts would overflow the doubled size of the next growth.
constexpr std::size_t kTextLimit = 0x3fffffff;
constexpr std::size_t kFirstStorage = 32;

}  // namespace

demangle_text::demangle_text(std::string_view characters) {
  demangle_text_append(*this, characters);
}

// The source is left without storage, so its destructor has nothing to free.
demangle_text::demangle_text(demangle_text &&other) noexcept
    : start(std::exchange(other.start, nullptr)),
      end(std::exchange(other.end, nullptr)),
      limit(std::exchange(other.limit, nullptr)) {}

demangle_text &demangle_text::operator=(demangle_text &&other) noexcept {
  // Without this test, moving a text to itself would free its own characters first.
  if (this != &other) {
    demangle_text_release(*this);
    start = std::exchange(other.start, nullptr);
    end = std::exchange(other.end, nullptr);
    limit = std::exchange(other.limit, nullptr);
  }
  return *this;
}

demangle_text::~demangle_text() { demangle_text_release(*this); }

void demangle_text_reserve(demangle_text &text, std::size_t n) {
  std::size_t length = text.length();
  // Subtracting from the limit avoids the sum n + length, which could wrap for a huge n.
  if (n > kTextLimit - length) checked_alloc_fail(0x7fffffff);
  if (text.start == nullptr) {
    std::size_t size = n > kFirstStorage ? n : kFirstStorage;
    text.start = static_cast<char *>(checked_malloc(size));
    text.end = text.start;
    text.limit = text.start + size;
  } else if (static_cast<std::size_t>(text.limit - text.end) < n) {
    // With 30 of 32 characters used, asking for 5 more gives (5 + 30) * 2 = 70.
    std::size_t size = (n + length) * 2;
    text.start = static_cast<char *>(checked_realloc(text.start, size));
    text.end = text.start + length;
    text.limit = text.start + size;
  }
}

// Characters taken from the text itself must survive its reallocation.
static bool inside(const demangle_text &text, const char *characters) {
  return text.start != nullptr && characters >= text.start && characters < text.limit;
}

void demangle_text_append_n(demangle_text &text, const char *characters, std::size_t n) {
  // An empty view may carry a null pointer, which must not reach memcpy; no storage is allocated
  // either.
  if (n == 0) return;
  if (inside(text, characters)) {
    // An offset remains valid when the reallocation moves the characters; the pointer would not.
    std::size_t offset = static_cast<std::size_t>(characters - text.start);
    demangle_text_reserve(text, n);
    std::memmove(text.end, text.start + offset, n);
  } else {
    demangle_text_reserve(text, n);
    std::memcpy(text.end, characters, n);
  }
  text.end += n;
}

void demangle_text_append(demangle_text &text, std::string_view characters) {
  demangle_text_append_n(text, characters.data(), characters.size());
}

void demangle_text_prepend_n(demangle_text &text, const char *characters, std::size_t n) {
  if (n == 0) return;
  if (inside(text, characters)) {
    // Shifting the text would move the source characters too, so they are copied out first. The
    // copy has its own storage, so the call recurses only once.
    demangle_text copy(std::string_view(characters, n));
    demangle_text_prepend_n(text, copy.start, n);
    return;
  }
  demangle_text_reserve(text, n);
  std::memmove(text.start + n, text.start, text.length());
  std::memcpy(text.start, characters, n);
  text.end += n;
}

void demangle_text_prepend(demangle_text &text, std::string_view characters) {
  demangle_text_prepend_n(text, characters.data(), characters.size());
}

void demangle_text_append_text(demangle_text &text, const demangle_text &other) {
  demangle_text_append_n(text, other.start, other.length());
}

void demangle_text_append_template_index(demangle_text &text, int index) {
  char buffer[16];
  int n = std::snprintf(buffer, sizeof buffer, "T%d", index);
  demangle_text_append_n(text, buffer, static_cast<std::size_t>(n));
}

void demangle_text_release(demangle_text &text) {
  std::free(text.start);
  text.start = text.end = text.limit = nullptr;
}

char *demangle_text_finish(demangle_text &text) {
  // Gives even an empty text storage, so the caller gets a valid "" and not null.
  demangle_text_reserve(text, 1);
  *text.end = '\0';
  char *result = text.start;
  text.start = text.end = text.limit = nullptr;
  return result;
}
