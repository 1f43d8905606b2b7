// D symbols: qualified names made of length-prefixed identifiers, the
// runtime's special identifiers, template instances and the function parts
// that may follow any identifier.

#include <cstring>
#include <limits>

#include "demangle/dlang_reader.h"

namespace {

// Nesting of symbols, identifiers, types and values together; deeper than
// this is not a name any compiler makes.
constexpr int kMaxNesting = 512;

struct SpecialIdentifier {
  long length;                // the identifier's length prefix
  std::string_view compared;  // may run one character past the identifier
  std::string_view text;
  bool prepend;               // "... for" forms replace the '.' before them
  std::size_t consumed;       // 0: the identifier's length
};

constexpr SpecialIdentifier kSpecialIdentifiers[] = {
    {6, "__ctor", "this", false, 0},
    {6, "__dtor", "~this", false, 0},
    {6, "__initZ", "init$", false, 0},
    {6, "__vtblZ", "vtable for ", true, 0},
    {7, "__ClassZ", "ClassInfo for ", true, 0},
    {10, "__postblitMFZ", "this(this)", false, 13},
    {11, "__InterfaceZ", "Interface for ", true, 0},
    {12, "__ModuleInfoZ", "ModuleInfo for ", true, 0},
};

// 'M' with its type modifiers, then a calling convention.
bool function_follows(const char *p) {
  if (dlang::is_call_convention(*p)) return true;
  if (*p != 'M') return false;
  ++p;
  for (;;) {
    if (*p == 'O') {
      ++p;
    } else if (p[0] == 'N' && p[1] == 'g') {
      p += 2;
    } else {
      break;
    }
  }
  if (*p == 'x' || *p == 'y') ++p;
  return dlang::is_call_convention(*p);
}

}  // namespace

namespace dlang {

const char *read_number(const char *p, long &value) {
  if (p == nullptr || !is_digit(*p)) return nullptr;
  long result = 0;
  for (; is_digit(*p); ++p) {
    int digit = *p - '0';
    if (result > (std::numeric_limits<long>::max() - digit) / 10) return nullptr;
    result = result * 10 + digit;
  }
  value = result;
  return p;
}

bool is_call_convention(char c) { return c != '\0' && std::strchr("FUWVRY", c) != nullptr; }

}  // namespace dlang

demangle_d_reader::demangle_d_reader(const char *input)
    : end_(input + std::strlen(input)), symbol_budget_(1024 + 32 * remaining(input)) {}

demangle_d_reader::nesting::nesting(demangle_d_reader &reader) : reader_(reader) {
  ok_ = ++reader_.depth_ <= kMaxNesting;
}

const char *demangle_d_reader::symbol(demangle_d_string &out, const char *p,
                                      demangle_d_symbol_kind kind) {
  nesting guard(*this);
  if (p == nullptr || !guard.ok() || symbol_budget_ == 0) return nullptr;
  --symbol_budget_;

  bool first = true;
  do {
    if (!first) out.append('.');
    first = false;
    p = identifier(out, p, kind);
    if (p != nullptr && function_follows(p)) p = function_part(out, p);
  } while (p != nullptr && dlang::is_digit(*p));
  if (p == nullptr) return nullptr;

  if (kind == D_SYM_TOP_LEVEL || kind == D_SYM_FUNCTION) {
    if (*p == 'Z') {
      ++p;  // an artificial symbol has no type
    } else {
      // The return type must parse but is not shown.
      std::size_t mark = out.length();
      p = type(out, p);
      out.set_length(mark);
    }
    if (kind == D_SYM_TOP_LEVEL && (p == nullptr || *p != '\0')) return nullptr;
  }
  return p;
}

const char *demangle_d_reader::function_part(demangle_d_string &out, const char *p) {
  if (*p == 'M') ++p;  // takes a this pointer
  // A 'V' may just as well start a template value argument; if the function
  // does not parse, that is what it was.
  const char *checkpoint = nullptr;
  std::size_t checkpoint_length = 0;
  if (*p == 'V' && !out.empty()) {
    checkpoint = p;
    checkpoint_length = out.length();
  }

  demangle_d_string modifiers;
  p = type_modifiers(modifiers, p);
  std::size_t mark = out.length();
  p = call_convention(out, p);
  p = attributes(out, p);
  out.set_length(mark);
  out.append('(');
  p = function_params(out, p);
  out.append(')');
  out.append(modifiers.view());

  if (p == nullptr && checkpoint != nullptr) {
    out.set_length(checkpoint_length);
    return checkpoint;
  }
  return p;
}

const char *demangle_d_reader::identifier(demangle_d_string &out, const char *p,
                                          demangle_d_symbol_kind kind) {
  nesting guard(*this);  // template instances nest through identifiers
  if (p == nullptr || !guard.ok()) return nullptr;
  if (kind == D_SYM_TEMPLATE_PARAM) return template_param_identifier(out, p);

  long length = 0;
  p = dlang::read_number(p, length);
  if (p == nullptr || length <= 0 || remaining(p) < static_cast<std::size_t>(length)) return nullptr;

  if (length >= 5 && std::strncmp(p, "__T", 3) == 0) {
    if (!dlang::is_digit(p[3]) || p[3] == '0') return nullptr;
    return template_instance(out, p, length);
  }

  for (const SpecialIdentifier &special : kSpecialIdentifiers) {
    // The input is NUL-terminated, so comparing one character past the
    // identifier cannot read beyond it.
    if (special.length != length ||
        std::strncmp(p, special.compared.data(), special.compared.size()) != 0)
      continue;
    if (special.prepend) {
      out.prepend(special.text);
      out.set_length(out.length() - 1);  // the '.' before the identifier
    } else {
      out.append(special.text);
    }
    return p + (special.consumed != 0 ? special.consumed : static_cast<std::size_t>(length));
  }
  out.append(std::string_view(p, static_cast<std::size_t>(length)));
  return p + length;
}

// The length prefix of a symbol argument may run into the digits of the
// symbol itself, so the split is found by trying: from the end of the digit
// run backwards, each shorter prefix with the length that its digits give.
const char *demangle_d_reader::template_param_identifier(demangle_d_string &out, const char *p) {
  long length = 0;
  const char *run_end = dlang::read_number(p, length);
  if (run_end == nullptr || length <= 0) return nullptr;

  const char *start = run_end;
  const char *last_tried = run_end;
  for (long expected = length; expected != 0; expected /= 10) {
    last_tried = start;
    if (const char *end = try_template_param(out, start, start, expected)) return end;
    if (start == p) break;
    --start;
  }
  if (last_tried > p) return try_template_param(out, last_tried - 1, run_end, length);
  return nullptr;
}

// One split: the symbol from start must end exactly length characters after
// base. The text is cut back when it does not.
const char *demangle_d_reader::try_template_param(demangle_d_string &out, const char *start,
                                                  const char *base, long length) {
  if (remaining(base) < static_cast<std::size_t>(length)) return nullptr;
  const char *expected_end = base + length;
  std::size_t mark = out.length();
  const char *end = nullptr;
  if (dlang::is_digit(*start)) {
    end = symbol(out, start, D_SYM_TEMPLATE_IDENT);
  } else if (start[0] == '_' && start[1] == 'D') {
    end = symbol(out, start + 2, D_SYM_FUNCTION);
  }
  if (end == expected_end) return end;
  out.set_length(mark);
  return nullptr;
}

const char *demangle_d_reader::template_instance(demangle_d_string &out, const char *p, long length) {
  const char *start = p;
  p = identifier(out, p + 3, D_SYM_TEMPLATE_IDENT);
  out.append("!(");
  p = template_args(out, p);
  out.append(')');
  if (p == nullptr || p - start != length) return nullptr;
  return p;
}

const char *demangle_d_reader::template_args(demangle_d_string &out, const char *p) {
  bool first = true;
  while (p != nullptr && *p != '\0') {
    if (*p == 'Z') return p + 1;
    if (!first) out.append(", ");
    first = false;
    if (*p == 'H') ++p;  // a specialised argument
    switch (*p) {
      case 'S':
        p = identifier(out, p + 1, D_SYM_TEMPLATE_PARAM);
        break;
      case 'T':
        p = type(out, p + 1);
        break;
      case 'V': {
        ++p;
        char type_code = *p;
        demangle_d_string type_name;
        p = type(type_name, p);
        p = value(out, p, type_name.view(), type_code);
        break;
      }
      default:
        return nullptr;
    }
  }
  return p;
}
