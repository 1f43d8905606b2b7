// Growth: a first block of at least 32 bytes, then (need + length) * 2, so
// that appending stays amortised linear.

#include "demangle/dlang_string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/checked_alloc.h"

// Keeps one heap block whose text stays unterminated until release; every write first calls need,
// which may move the block, so added text must not point into it.
demangle_d_string::~demangle_d_string() { std::free(start_); }

void demangle_d_string::need(std::size_t n) {
  if (start_ == nullptr) {
    std::size_t size = std::max<std::size_t>(n, 32);
    start_ = static_cast<char *>(checked_malloc(size));
    end_ = start_;
    limit_ = start_ + size;
    return;
  }
  if (static_cast<std::size_t>(limit_ - end_) >= n) return;
  std::size_t used = length();
  // With 30 characters in a 32-byte block, a request for 5 more gives (5 + 30) * 2 = 70 bytes.
  std::size_t size = (n + used) * 2;
  start_ = static_cast<char *>(checked_realloc(start_, size));
  end_ = start_ + used;
  limit_ = start_ + size;
}

void demangle_d_string::append(std::string_view text) {
  if (text.empty()) return;
  need(text.size());
  std::memcpy(end_, text.data(), text.size());
  end_ += text.size();
}

void demangle_d_string::prepend(std::string_view text) {
  if (text.empty()) return;
  need(text.size());
  // The old and new places overlap when the text is longer than the insertion, hence memmove.
  std::memmove(start_ + text.size(), start_, length());
  std::memcpy(start_, text.data(), text.size());
  end_ += text.size();
}

void demangle_d_string::set_length(std::size_t n) {
  if (n < length()) end_ = start_ + n;
}

char *demangle_d_string::release() {
  // Makes room for the NUL, and allocates a block even when nothing was written.
  need(1);
  *end_ = '\0';
  char *text = start_;
  start_ = end_ = limit_ = nullptr;
  return text;
}
