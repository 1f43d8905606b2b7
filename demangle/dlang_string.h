// The growable text in which the D demangler builds its output: append,
// prepend and cut back, with the result handed over as a heap C string.
#pragma once

#include <cstddef>
#include <string_view>

class demangle_d_string {
 public:
  demangle_d_string() = default;
  ~demangle_d_string();
  demangle_d_string(const demangle_d_string &) = delete;
  demangle_d_string &operator=(const demangle_d_string &) = delete;

  std::size_t length() const { return static_cast<std::size_t>(end_ - start_); }
  bool empty() const { return end_ == start_; }
  std::string_view view() const { return {start_, length()}; }

  void append(std::string_view text);
  void append(char c) { append(std::string_view(&c, 1)); }
  void prepend(std::string_view text);
  // Shortens the text to n characters; never lengthens it.
  void set_length(std::size_t n);

  // NUL-terminates the text and hands its block to the caller, who frees it;
  // the string is empty afterwards.
  char *release();

 private:
  // Room for n more characters.
  void need(std::size_t n);

  char *start_ = nullptr;  // the block, or null while nothing was written
  char *end_ = nullptr;    // end of the text
  char *limit_ = nullptr;  // end of the block
};
