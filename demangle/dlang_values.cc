// D template value arguments: integers shown by their type, reals in
// hexadecimal, string literals, and array, associative-array and struct
// literals.

#include <cstdio>
#include <cstring>

#include "demangle/dlang_reader.h"

namespace {

// Turns D template value arguments into readable text, appending to out while a pointer moves
// through the mangled name. Control enters at demangle_d_reader::value, which picks a reader by
// the first letter; list and struct literals call value again for their elements. A reader returns
// the position just after what it consumed, or null when the text does not fit. Text appended
// before a failure stays in out, so after a null result out may hold an unfinished value.
unsigned hex_digit_value(char c) { return hex_value(static_cast<unsigned char>(c)); }

// A value the way a character type prints it: the character itself for
// printable ASCII chars, else a zero-padded hexadecimal escape.
void append_character(demangle_d_string &out, char type_code, long value) {
  char buffer[32];
  // With code 'a', 65 prints as 'A' and 10 as '\x0a'.
  if (type_code == 'a' && value >= 32 && value <= 126) {
    buffer[0] = static_cast<char>(value);
    buffer[1] = '\0';
  } else if (type_code == 'a') {
    std::snprintf(buffer, sizeof buffer, "\\x%02lx", value);
  } else if (type_code == 'u') {
    std::snprintf(buffer, sizeof buffer, "\\u%04lx", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08lx", value);
  }
  out.append('\'');
  out.append(buffer);
  out.append('\'');
}

}  // namespace

const char *demangle_d_reader::value(demangle_d_string &out, const char *p, std::string_view name,
                                     char type_code) {
  nesting guard(*this);  // literals nest
  // Null is accepted because list_literal hands the result of reading a key straight to the next
  // call.
  if (p == nullptr || !guard.ok()) return nullptr;
  switch (*p) {
    case 'n':
      out.append("null");
      return p + 1;
    case 'N':
      out.append('-');
      return integer(out, p + 1, type_code);
    case 'i':
      if (!dlang::is_digit(p[1])) return nullptr;
      return integer(out, p + 1, type_code);
    case 'e':
      return real(out, p + 1);
    case 'c':
      // Two reals separated by 'c': "c18P1c1P0" gives 0x1.8p1+0x1.p0i. An exponent takes decimal
      // digits only, so it cannot swallow the separator.
      p = real(out, p + 1);
      if (p == nullptr || *p != 'c') return nullptr;
      out.append('+');
      p = real(out, p + 1);
      out.append('i');
      return p;
    case 'a':
    case 'w':
    case 'd':
      return string_literal(out, p);
    case 'A':
      return list_literal(out, p + 1, type_code == 'H');
    case 'S':
      return struct_literal(out, p + 1, name);
    default:
      if (dlang::is_digit(*p)) return integer(out, p, type_code);
      return nullptr;
  }
}

const char *demangle_d_reader::integer(demangle_d_string &out, const char *p, char type_code) {
  long value = 0;
  switch (type_code) {
    case 'a':  // char
    case 'u':  // wchar
    case 'w':  // dchar
      p = dlang::read_number(p, value);
      if (p != nullptr) append_character(out, type_code, value);
      return p;
    case 'b':  // bool
      p = dlang::read_number(p, value);
      if (p != nullptr) out.append(value != 0 ? "true" : "false");
      return p;
    default:
      break;
  }

  // The digits are copied as text and not converted, so a number too large for a long still prints
  // exactly. For example, "5" with code 'k' becomes 5u.
  const char *digits = p;
  while (dlang::is_digit(*p)) ++p;
  if (p == digits) return nullptr;
  out.append(std::string_view(digits, static_cast<std::size_t>(p - digits)));
  switch (type_code) {
    case 'h':  // ubyte
    case 't':  // ushort
    case 'k':  // uint
      out.append('u');
      break;
    case 'l':  // long
      out.append('L');
      break;
    case 'm':  // ulong
      out.append("uL");
      break;
    default:
      break;
  }
  return p;
}

const char *demangle_d_reader::real(demangle_d_string &out, const char *p) {
  if (p == nullptr) return nullptr;
  struct Named {
    std::string_view mangled, text;
  };
  // These names must be tried before the sign: "NINF" and "NAN" begin with 'N', which would
  // otherwise be taken as a minus.
  for (Named named : {Named{"NAN", "NaN"}, Named{"INF", "Inf"}, Named{"NINF", "-Inf"}}) {
    if (std::strncmp(p, named.mangled.data(), named.mangled.size()) == 0) {
      out.append(named.text);
      return p + named.mangled.size();
    }
  }

  if (*p == 'N') {
    out.append('-');
    ++p;
  }
  if (!dlang::is_hex_digit(*p)) return nullptr;
  out.append("0x");
  // The first digit goes before the point and the rest after it, so "N18PN3" becomes -0x1.8p-3.
  out.append(*p++);
  out.append('.');
  while (dlang::is_hex_digit(*p)) out.append(*p++);
  if (*p != 'P') return nullptr;
  out.append('p');
  ++p;
  if (*p == 'N') {
    out.append('-');
    ++p;
  }
  while (dlang::is_digit(*p)) out.append(*p++);
  return p;
}

const char *demangle_d_reader::string_literal(demangle_d_string &out, const char *p) {
  char kind = *p;
  long length = 0;
  // The length counts characters, each written as two hex digits: "a3_616263" gives "abc" in
  // quotes.
  p = dlang::read_number(p + 1, length);
  if (p == nullptr || *p != '_') return nullptr;
  ++p;

  out.append('"');
  for (long i = 0; i < length; ++i, p += 2) {
    // The terminating NUL is no hex digit, so a length larger than the text ends here and does not
    // read past it.
    if (!dlang::is_hex_digit(p[0]) || !dlang::is_hex_digit(p[1])) return nullptr;
    char c = static_cast<char>(hex_digit_value(p[0]) * 16 + hex_digit_value(p[1]));
    switch (c) {
      case ' ': out.append(' '); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Bytes from 0x80 up fail one of the two tests whether char is signed or not, and are
        // escaped with their own two mangled digits.
        if (c > ' ' && c < 0x7f) {
          out.append(c);
        } else {
          out.append("\\x");
          out.append(std::string_view(p, 2));
        }
        break;
    }
  }
  out.append('"');
  if (kind == 'w' || kind == 'd') out.append(kind);
  return p;
}

const char *demangle_d_reader::list_literal(demangle_d_string &out, const char *p, bool pairs) {
  long count = 0;
  p = dlang::read_number(p, count);
  out.append('[');
  // Elements are read with no type code, so integers get no suffix: "A2i1i2" gives [1, 2]. A null
  // p ends the loop early, however large the count.
  for (long i = 0; p != nullptr && i < count; ++i) {
    if (i != 0) out.append(", ");
    p = value(out, p, {}, '\0');
    if (pairs) {
      out.append(':');
      p = value(out, p, {}, '\0');
    }
  }
  out.append(']');
  return p;
}

const char *demangle_d_reader::struct_literal(demangle_d_string &out, const char *p,
                                              std::string_view name) {
  long count = 0;
  p = dlang::read_number(p, count);
  // A struct nested in another literal arrives with an empty name and prints as the parenthesised
  // fields alone.
  out.append(name);
  out.append('(');
  for (long i = 0; p != nullptr && i < count; ++i) {
    if (i != 0) out.append(", ");
    p = value(out, p, {}, '\0');
  }
  out.append(')');
  return p;
}
