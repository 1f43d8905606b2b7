// The parse state of the current-ABI demangler and the grammar productions
// that the entry points call. Every production returns a component or null;
// null fails the whole name.
#pragma once

#include <cstdint>

#include "demangle/newabi_components.h"

struct demangle_v3_parse {
  const char *start = nullptr;
  const char *end = nullptr;
  std::int32_t options = 0;
  const char *cursor = nullptr;
  demangle_v3_component *comps = nullptr;
  int next_comp = 0;
  int num_comps = 0;
  demangle_v3_component **subs = nullptr;
  int next_sub = 0;
  int num_subs = 0;
  demangle_v3_component *last_name = nullptr;
  int in_expression = 0;
  int in_conversion = 0;
  // Nesting of the recursive productions; deep nesting fails the parse
  // instead of exhausting the stack.
  int depth = 0;
};

// Working arrays of one parse, sized from the input length.
class demangle_v3_workspace {
 public:
  explicit demangle_v3_workspace(std::size_t length);
  ~demangle_v3_workspace();
  demangle_v3_workspace(const demangle_v3_workspace &) = delete;
  demangle_v3_workspace &operator=(const demangle_v3_workspace &) = delete;
  // False when memory for the arrays could not be had.
  bool ok() const { return comps_ != nullptr && subs_ != nullptr; }
  demangle_v3_component *comps() { return comps_; }
  demangle_v3_component **subs() { return subs_; }

 private:
  demangle_v3_component *comps_;
  demangle_v3_component **subs_;
};

// Component capacity 2 * length and substitution capacity length; the
// caller supplies arrays of at least that size.
void demangle_v3_setup_parse(const char *text, std::int32_t options, std::size_t length,
                             demangle_v3_component *comps, demangle_v3_component **subs,
                             demangle_v3_parse *st);

// --- Reading the input -----------------------------------------------------

inline char v3_peek(const demangle_v3_parse *st) { return st->cursor < st->end ? *st->cursor : '\0'; }
inline char v3_peek_next(const demangle_v3_parse *st) {
  return st->end - st->cursor > 1 ? st->cursor[1] : '\0';
}
inline void v3_advance(demangle_v3_parse *st, long n) {
  st->cursor = st->end - st->cursor > n ? st->cursor + n : st->end;
}
inline char v3_next_char(demangle_v3_parse *st) {
  char c = v3_peek(st);
  v3_advance(st, 1);
  return c;
}
inline bool v3_check_char(demangle_v3_parse *st, char c) {
  if (c == '\0' || v3_peek(st) != c) return false;
  v3_advance(st, 1);
  return true;
}

bool v3_is_digit(char c);
bool v3_is_lower(char c);
bool v3_is_upper(char c);

// --- Making components -----------------------------------------------------

// The general constructor: kinds whose rule is L, R, both or none.
demangle_v3_component *v3_make_comp(demangle_v3_parse *st, V3Kind kind, demangle_v3_component *left,
                                    demangle_v3_component *right);
demangle_v3_component *v3_make_name(demangle_v3_parse *st, const char *text, int length);
demangle_v3_component *v3_make_std_text(demangle_v3_parse *st, const char *text, int length);
demangle_v3_component *v3_make_builtin(demangle_v3_parse *st, const demangle_v3_builtin_info *row);
demangle_v3_component *v3_make_operator(demangle_v3_parse *st, const demangle_v3_operator_info *row);
demangle_v3_component *v3_make_ext_operator(demangle_v3_parse *st, int operands, demangle_v3_component *name);
demangle_v3_component *v3_make_ctor(demangle_v3_parse *st, int kind, demangle_v3_component *name);
demangle_v3_component *v3_make_dtor(demangle_v3_parse *st, int kind, demangle_v3_component *name);
// V3K_TEMPLATE_PARAM, V3K_FUNCTION_PARAM, V3K_NUMBER, V3K_UNNAMED_TYPE, V3K_CHARACTER.
demangle_v3_component *v3_make_number_kind(demangle_v3_parse *st, V3Kind kind, int number);
// V3K_LAMBDA, V3K_DEFAULT_ARG.
demangle_v3_component *v3_make_numbered(demangle_v3_parse *st, V3Kind kind, demangle_v3_component *sub,
                                        int number);
demangle_v3_component *v3_make_fixed_point(demangle_v3_parse *st, demangle_v3_component *length, bool accum,
                                           bool sat);

// Appends a substitution candidate; false for null or a full array.
bool v3_add_substitution(demangle_v3_parse *st, demangle_v3_component *dc);

// A decimal number with an optional 'n' for negative; false on overflow.
bool v3_number(demangle_v3_parse *st, int *value);
// '_' for 0, or a non-negative number and '_' for number + 1; -1 on failure.
int v3_compact_number(demangle_v3_parse *st);

// Counts one level of nesting for as long as it lives.
class v3_nesting {
 public:
  explicit v3_nesting(demangle_v3_parse *st) : st_(st) { ++st_->depth; }
  ~v3_nesting() { --st_->depth; }
  v3_nesting(const v3_nesting &) = delete;
  v3_nesting &operator=(const v3_nesting &) = delete;
  bool too_deep() const { return st_->depth > kLimit; }

 private:
  static constexpr int kLimit = 600;
  demangle_v3_parse *st_;
};

// --- Productions -------------------------------------------------------------

demangle_v3_component *v3_mangled_name(demangle_v3_parse *st, bool top_level);
demangle_v3_component *v3_encoding(demangle_v3_parse *st, bool top_level);
demangle_v3_component *v3_name(demangle_v3_parse *st);
demangle_v3_component *v3_unqualified_name(demangle_v3_parse *st);
demangle_v3_component *v3_source_name(demangle_v3_parse *st);
demangle_v3_component *v3_operator_name(demangle_v3_parse *st);
demangle_v3_component *v3_substitution(demangle_v3_parse *st, bool prefix);
demangle_v3_component *v3_template_param(demangle_v3_parse *st);
demangle_v3_component *v3_template_args(demangle_v3_parse *st);
// The arguments after the opening 'I' or 'J', up to and including 'E'.
demangle_v3_component *v3_template_arg_list(demangle_v3_parse *st);
demangle_v3_component *v3_type(demangle_v3_parse *st);
demangle_v3_component *v3_bare_function_type(demangle_v3_parse *st, bool has_return_type);
demangle_v3_component *v3_parameter_list(demangle_v3_parse *st);
demangle_v3_component *v3_expression(demangle_v3_parse *st);
demangle_v3_component *v3_expr_primary(demangle_v3_parse *st);
demangle_v3_component *v3_expression_list(demangle_v3_parse *st, char terminator);
