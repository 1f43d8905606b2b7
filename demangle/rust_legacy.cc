// Recognising and rewriting Rust legacy paths in current-ABI output.

#include "demangle/rust_legacy.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "demangle/newabi_demangle.h"
#include "support/chars.h"

namespace {

// "::h" and the 16 hash digits.
constexpr std::size_t kHashComponentLength = 19;

// The views cover string literals, so their data is NUL-terminated and can be handed on as a C
// string.
struct RustEscape {
  std::string_view text;
  char character;
};

// Tried in this order.
constexpr RustEscape kRustEscapes[] = {
    {"$C$", ','},   {"$SP$", '@'},  {"$BP$", '*'},  {"$RF$", '&'},  {"$LT$", '<'},
    {"$GT$", '>'},  {"$LP$", '('},  {"$RP$", ')'},  {"$u20$", ' '}, {"$u22$", '"'},
    {"$u27$", '\''}, {"$u2b$", '+'}, {"$u3b$", ';'}, {"$u5b$", '['}, {"$u5d$", ']'},
    {"$u7b$", '{'}, {"$u7d$", '}'}, {"$u7e$", '~'},
};

// The escape that begins the text, or null. The text is NUL-terminated, so
// comparing never reads past its end.
const RustEscape *escape_at(const char *text) {
  // Each escape has '$' only at its two ends, so none is a prefix of another and at most one can
  // match.
  for (const RustEscape &escape : kRustEscapes)
    if (std::strncmp(text, escape.text.data(), escape.text.size()) == 0) return &escape;
  return nullptr;
}

// '0'-'9' or 'a'-'f': the hash is never written in upper case.
bool is_lower_hex_digit(char c) {
  auto u = static_cast<unsigned char>(c);
  return char_is_xdigit(u) && !char_has(u, CHAR_UPPER);
}

bool is_path_char(char c) {
  return char_is_alnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}

}  // namespace

// Input and output may share a buffer: the table's escapes have at least three characters and
// become one, so writing never overtakes reading.
int demangle_rust_take_escape(const char **input, char **output, const char *escape, char character) {
  std::size_t length = std::strlen(escape);
  if (std::strncmp(*input, escape, length) != 0) return 0;
  *(*output)++ = character;
  *input += length;
  return 1;
}

int demangle_rust_has_hash_suffix(const char *text) {
  if (text == nullptr) return 0;
  std::size_t length = std::strlen(text);
  // Equality is refused too: a hash with no path before it does not qualify.
  if (length <= kHashComponentLength) return 0;

  const char *path_end = text + length - kHashComponentLength;
  if (std::strncmp(path_end, "::h", 3) != 0) return 0;
  unsigned seen = 0;
  for (const char *digit = path_end + 3; *digit != '\0'; ++digit) {
    if (!is_lower_hex_digit(*digit)) return 0;
    // Sets one bit per digit value, so repeats count once: sixteen times 'a' gives 1 distinct
    // digit, "0123456789abcdef" gives 16, and both are refused.
    seen |= 1u << hex_value(static_cast<unsigned char>(*digit));
  }
  // Real hashes are random: neither almost constant nor using every digit.
  int distinct = __builtin_popcount(seen);
  if (distinct < 5 || distinct > 15) return 0;

  // Checks the path before the hash. Looking ahead from a dot stays inside the text because the
  // hash component follows.
  for (const char *p = text; p < path_end;) {
    if (*p == '$') {
      const RustEscape *escape = escape_at(p);
      if (escape == nullptr) return 0;
      p += escape->text.size();
    } else if (*p == '.') {
      if (p[1] == '.' && p[2] == '.') return 0;
      ++p;
    } else if (is_path_char(*p)) {
      ++p;
    } else {
      return 0;
    }
  }
  return 1;
}

// Cuts the last 19 characters without checking that they are a hash, so the suffix test has to
// come first. A text of 19 characters or fewer becomes empty.
void demangle_rust_unescape(char *text) {
  if (text == nullptr) return;
  std::size_t length = std::strlen(text);
  const char *in = text;
  const char *in_end = text + (length > kHashComponentLength ? length - kHashComponentLength : 0);
  char *out = text;
  // The input character before the cursor, as it was before any rewriting.
  char previous = '\0';

  // Two writes always fit: the output is never ahead of the input, and the dropped hash lies
  // beyond it.
  auto fail = [&out] {
    *out++ = '?';
    *out = '\0';
  };

  while (in < in_end) {
    char c = *in;
    if (c == '$') {
      const RustEscape *escape = escape_at(in);
      if (escape == nullptr) return fail();
      // Read before the call below moves the input past the escape.
      previous = in[escape->text.size() - 1];
      demangle_rust_take_escape(&in, &out, escape->text.data(), escape->character);
      continue;
    }
    if (c == '.') {
      // "a..b" becomes "a::b" and "a.b" becomes "a-b".
      if (in[1] == '.') {
        *out++ = ':';
        *out++ = ':';
        in += 2;
        previous = '.';
      } else {
        *out++ = '-';
        ++in;
        previous = '.';
      }
      continue;
    }
    // Drops an underscore that only shields an escape at the start of a component: "_$LT$T$GT$::f"
    // becomes "<T>::f". After ".." the previous character is a dot, so the underscore is copied.
    if (c == '_' && (in == text || previous == ':') && in[1] == '$') {
      ++in;
      previous = '_';
      continue;
    }
    if (!is_path_char(c)) return fail();
    *out++ = c;
    ++in;
    previous = c;
  }
  *out = '\0';
}

char *demangle_rust_name(const char *mangled, std::int32_t options) {
  char *text = demangle_v3_name(mangled, options);
  if (text == nullptr) return nullptr;
  // The test must see the text before rewriting, which removes the hash. A rejected text is freed
  // here; an accepted one passes to the caller in the same buffer.
  if (!demangle_rust_has_hash_suffix(text)) {
    std::free(text);
    return nullptr;
  }
  demangle_rust_unescape(text);
  return text;
}
