// The readers of the D demangler. Each takes an input position (null means an
// earlier failure and is passed straight through) and returns the position
// after what it read, or null; text goes into the string it is given.
#pragma once

#include <cstddef>
#include <string_view>

#include "demangle/dlang_string.h"
#include "support/chars.h"

enum demangle_d_symbol_kind {
  D_SYM_TOP_LEVEL = 0,
  D_SYM_FUNCTION = 1,
  D_SYM_TYPE_NAME = 2,
  D_SYM_TEMPLATE_IDENT = 3,
  D_SYM_TEMPLATE_PARAM = 4,
};

class demangle_d_reader {
 public:
  // The input must stay NUL-terminated and alive while the reader is used.
  explicit demangle_d_reader(const char *input);

  const char *symbol(demangle_d_string &out, const char *p, demangle_d_symbol_kind kind);
  const char *type(demangle_d_string &out, const char *p);

 private:
  // Symbols and identifiers (dlang_symbols.cc).
  const char *identifier(demangle_d_string &out, const char *p, demangle_d_symbol_kind kind);
  const char *template_param_identifier(demangle_d_string &out, const char *p);
  const char *try_template_param(demangle_d_string &out, const char *start, const char *base,
                                 long length);
  const char *template_instance(demangle_d_string &out, const char *p, long length);
  const char *template_args(demangle_d_string &out, const char *p);
  const char *function_part(demangle_d_string &out, const char *p);

  // Types and functions (dlang_types.cc).
  const char *function_type(demangle_d_string &out, const char *p);
  const char *call_convention(demangle_d_string &out, const char *p);
  const char *attributes(demangle_d_string &out, const char *p);
  const char *function_params(demangle_d_string &out, const char *p);
  const char *type_modifiers(demangle_d_string &out, const char *p);

  // Template values (dlang_values.cc).
  const char *value(demangle_d_string &out, const char *p, std::string_view name, char type_code);
  const char *integer(demangle_d_string &out, const char *p, char type_code);
  const char *real(demangle_d_string &out, const char *p);
  const char *string_literal(demangle_d_string &out, const char *p);
  // An array literal lists values; an associative one lists key:value pairs.
  const char *list_literal(demangle_d_string &out, const char *p, bool pairs);
  const char *struct_literal(demangle_d_string &out, const char *p, std::string_view name);

  // Characters left from p to the end of the input.
  std::size_t remaining(const char *p) const { return static_cast<std::size_t>(end_ - p); }

  // Bounds the nesting of types and symbols, so that a hostile name cannot
  // exhaust the stack, and the number of symbols parsed, so that the
  // backtracking over ambiguous template parameters cannot run away.
  class nesting {
   public:
    explicit nesting(demangle_d_reader &reader);
    ~nesting() { --reader_.depth_; }
    nesting(const nesting &) = delete;
    nesting &operator=(const nesting &) = delete;
    bool ok() const { return ok_; }

   private:
    demangle_d_reader &reader_;
    bool ok_;
  };

  const char *end_;
  int depth_ = 0;
  std::size_t symbol_budget_;
};

// Shared by the readers.
namespace dlang {

inline bool is_digit(char c) { return char_is_digit(static_cast<unsigned char>(c)); }
inline bool is_hex_digit(char c) { return char_is_xdigit(static_cast<unsigned char>(c)); }
// A decimal number of at least one digit that fits in a long; null otherwise.
const char *read_number(const char *p, long &value);
// 'F', 'U', 'W', 'V', 'R' or 'Y': the letters that start a function type.
bool is_call_convention(char c);

}  // namespace dlang
