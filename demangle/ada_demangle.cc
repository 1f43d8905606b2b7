// Ada names: dotted package paths with the compiler's encodings of operator
// names, task bodies, stream attributes, controlled operations, overloading
// numbers and elaboration routines. A name that does not follow the encoding
// comes back between angle brackets.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "demangle/demangle.h"
#include "support/chars.h"
#include "support/checked_alloc.h"

namespace {

struct AdaRow {
  std::string_view encoded;
  std::string_view text;
};

// Searched in order: the first encoded form that prefixes the input wins.
constexpr AdaRow demangle_ada_operator_table[] = {
    {"Oabs", "abs"}, {"Oand", "and"}, {"Omod", "mod"},          {"Onot", "not"},
    {"Oor", "or"},   {"Orem", "rem"}, {"Oxor", "xor"},          {"Oeq", "="},
    {"One", "/="},   {"Olt", "<"},    {"Ole", "<="},            {"Ogt", ">"},
    {"Oge", ">="},   {"Oadd", "+"},   {"Osubtract", "-"},       {"Oconcat", "&"},
    {"Omultiply", "*"}, {"Odivide", "/"}, {"Oexpon", "**"},
};

constexpr AdaRow demangle_ada_special_table[] = {
    {"_elabb", "'Elab_Body"}, {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

bool is_lower(char c) { return char_has(static_cast<unsigned char>(c), CHAR_LOWER); }
bool is_digit(char c) { return char_is_digit(static_cast<unsigned char>(c)); }
bool is_lower_or_digit(char c) { return is_lower(c) || is_digit(c); }

// The first row whose encoded form begins the text, or null. The text is
// NUL-terminated, so a shorter text simply fails the comparison.
template <std::size_t N>
const AdaRow *find_prefix(const AdaRow (&table)[N], const char *text) {
  for (const AdaRow &row : table)
    if (std::strncmp(text, row.encoded.data(), row.encoded.size()) == 0) return &row;
  return nullptr;
}

const char *skip_digits(const char *p) {
  while (is_digit(*p)) ++p;
  return p;
}

// 'X' (a body-nested marker) and the 'n' and 'b' letters after it.
const char *skip_body_marker(const char *p) {
  if (*p != 'X') return p;
  ++p;
  while (*p == 'n' || *p == 'b') ++p;
  return p;
}

// Writes the readable form of p into out, which has room for it (every input
// character gives at most four output characters). False when p is not an
// encoded Ada name.
bool decode(const char *p, char *out) {
  char *w = out;
  auto put = [&w](std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  auto succeed = [&w] {
    *w = '\0';
    return true;
  };

  if (!is_lower(*p)) return false;
  for (;;) {
    // The entity: an identifier or an encoded operator.
    if (is_lower(*p)) {
      while (is_lower_or_digit(*p) || (*p == '_' && is_lower_or_digit(p[1]))) *w++ = *p++;
    } else if (*p == 'O') {
      const AdaRow *op = find_prefix(demangle_ada_operator_table, p);
      if (op == nullptr) return false;
      p += op->encoded.size();
      put("\"");
      put(op->text);
      put("\"");
    } else {
      return false;
    }

    // Task body suffix.
    if (p[0] == 'T' && p[1] == 'K') {
      if (p[2] == 'B' && p[3] == '\0') return succeed();
      if (p[2] == '_' && p[3] == '_') {
        p += 4;
        put(".");
        continue;
      }
      return false;
    }

    // A final letter: exception names and bare 'S' are not entities we show;
    // protected and nested markers are dropped.
    if (p[0] != '\0' && p[1] == '\0') {
      if (p[0] == 'E' || p[0] == 'S') return false;
      if (p[0] == 'P' || p[0] == 'N') return succeed();
    }

    p = skip_body_marker(p);

    if (p[0] == 'S' && p[1] != '\0' && (p[2] == '_' || p[2] == '\0')) {
      switch (p[1]) {
        case 'R': put("'Read"); break;
        case 'W': put("'Write"); break;
        case 'I': put("'Input"); break;
        case 'O': put("'Output"); break;
        default: return false;
      }
      p += 2;
    } else if (p[0] == 'D') {
      if (p[1] == 'F') put(".Finalize");
      else if (p[1] == 'A') put(".Adjust");
      else return false;
      return succeed();
    }

    if (p[0] == '_') {
      if (p[1] == '_' && is_digit(p[2])) {
        // Overloading number: digits, possibly in '_'-separated groups.
        p = skip_digits(p + 2);
        while (p[0] == '_' && is_digit(p[1])) p = skip_digits(p + 1);
        p = skip_body_marker(p);
      } else if (p[1] == '_' && p[2] == '_' && p[3] != '_') {
        const AdaRow *special = find_prefix(demangle_ada_special_table, p + 2);
        if (special == nullptr) return false;
        put(special->text);
        return succeed();
      } else if (p[1] == '_') {
        put(".");
        p += 2;
        continue;
      } else if (p[1] == 'B' || p[1] == 'E') {
        // Entry body or barrier function.
        p = skip_digits(p + 2);
        if (p[0] == 's' && p[1] == '\0') return succeed();
        return false;
      } else {
        return false;
      }
    }

    // Nested subprogram number.
    if (p[0] == '.') {
      if (!is_digit(p[1])) return false;
      p = skip_digits(p + 1);
    }
    if (*p == '\0') return succeed();
    return false;
  }
}

}  // namespace

char *demangle_ada_name(const char *mangled, std::int32_t /*options*/) {
  const char *p = mangled != nullptr ? mangled : "";
  if (std::strncmp(p, "_ada_", 5) == 0) p += 5;

  std::size_t length = std::strlen(p);
  // Stream attributes and controlled operations grow the text by at most
  // 3.5 characters per input character; the rest never grows it more.
  char *out = static_cast<char *>(checked_malloc(length * 4 + 16));
  if (decode(p, out)) return out;

  std::free(out);
  char *raw = static_cast<char *>(checked_malloc(length + 3));
  if (p[0] == '<') {
    std::memcpy(raw, p, length + 1);
  } else {
    raw[0] = '<';
    std::memcpy(raw + 1, p, length);
    raw[length + 1] = '>';
    raw[length + 2] = '\0';
  }
  return raw;
}
