// The current-ABI grammar: expressions and literals.

#include <climits>

#include "demangle/newabi_parse.h"

namespace {

using Comp = demangle_v3_component;

// Declared ahead because operands recurse: operator_expression reads them through expression_body,
// which falls back to operator_expression. Both run under the in_expression flag that
// v3_expression sets, so a "cv" read here becomes a cast.
Comp *expression_body(demangle_v3_parse *st);

// An unqualified name with optional template arguments.
Comp *name_with_args(demangle_v3_parse *st) {
  Comp *name = v3_unqualified_name(st);
  if (name != nullptr && v3_peek(st) == 'I') return v3_make_comp(st, V3K_TEMPLATE, name, v3_template_args(st));
  return name;
}

Comp *operator_expression(demangle_v3_parse *st) {
  Comp *op = v3_operator_name(st);
  if (op == nullptr) return nullptr;
  if (v3_is_operator(op, "st")) return v3_make_comp(st, V3K_UNARY, op, v3_type(st));

  int operands;
  switch (op->kind) {
    case V3K_OPERATOR: operands = op->u.op->operands; break;
    case V3K_EXT_OPERATOR: operands = op->u.ext_operator.operands; break;
    case V3K_CAST: operands = 1; break;
    default: return nullptr;
  }
  // Operators of other kinds have no two-letter code and get an empty string, which has no code[1]
  // to read. The two- and three-operand cases therefore reject those kinds before they look at the
  // letters.
  const char *code = op->kind == V3K_OPERATOR ? op->u.op->code : "";

  switch (operands) {
    case 0:
      return v3_make_comp(st, V3K_NULLARY, op, nullptr);
    case 1: {
      bool increment = v3_is_operator(op, "pp") || v3_is_operator(op, "mm");
      bool prefix_form = increment && v3_check_char(st, '_');
      Comp *operand;
      if (op->kind == V3K_CAST && v3_check_char(st, '_'))
        operand = v3_expression_list(st, 'E');
      else if (v3_is_operator(op, "sP"))
        operand = v3_template_arg_list(st);  // sizeof...(args): no opening letter
      else
        operand = expression_body(st);
      // The postfix form is encoded as a pair holding the same operand twice: "pp_" followed by x
      // gives UNARY(op, x), while "pp" followed by x gives UNARY(op, BINARY_ARGS(x, x)). Code that
      // walks the tree therefore meets one component through two links.
      if (increment && !prefix_form) operand = v3_make_comp(st, V3K_BINARY_ARGS, operand, operand);
      return v3_make_comp(st, V3K_UNARY, op, operand);
    }
    case 2: {
      if (op->kind != V3K_OPERATOR) return nullptr;
      Comp *left;
      // Matches "cc", "dc", "rc" and "sc", the named casts, whose left operand is the target type.
      // Codes starting with 'f' are folds, whose left operand is the operator being folded.
      if (code[1] == 'c' && (code[0] == 'c' || code[0] == 'd' || code[0] == 'r' || code[0] == 's'))
        left = v3_type(st);
      else if (code[0] == 'f')
        left = v3_operator_name(st);
      else
        left = expression_body(st);
      if (left == nullptr) return nullptr;
      Comp *right;
      if (v3_is_operator(op, "cl"))
        right = v3_expression_list(st, 'E');
      else if (v3_is_operator(op, "dt") || v3_is_operator(op, "pt"))
        right = name_with_args(st);
      else
        right = expression_body(st);
      return v3_make_comp(st, V3K_BINARY, op, v3_make_comp(st, V3K_BINARY_ARGS, left, right));
    }
    case 3: {
      if (op->kind != V3K_OPERATOR) return nullptr;
      Comp *first;
      Comp *second;
      Comp *third = nullptr;
      if (v3_is_operator(op, "qu")) {
        first = expression_body(st);
        second = first != nullptr ? expression_body(st) : nullptr;
        third = second != nullptr ? expression_body(st) : nullptr;
        if (third == nullptr) return nullptr;
      } else if (code[0] == 'f') {
        first = v3_operator_name(st);
        second = first != nullptr ? expression_body(st) : nullptr;
        third = second != nullptr ? expression_body(st) : nullptr;
        if (third == nullptr) return nullptr;
      } else if (v3_is_operator(op, "nw") || v3_is_operator(op, "na")) {
        // Placement arguments end at '_' and the type follows. What comes next selects the
        // initializer: 'E' for none, which leaves third null, "pi" for a parenthesized list, or
        // "il", left unread because expression_body handles the braces itself.
        first = v3_expression_list(st, '_');
        second = first != nullptr ? v3_type(st) : nullptr;
        if (second == nullptr) return nullptr;
        char c = v3_peek(st);
        if (c == 'E') {
          v3_advance(st, 1);
        } else if (c == 'p' && v3_peek_next(st) == 'i') {
          v3_advance(st, 2);
          third = v3_expression_list(st, 'E');
          if (third == nullptr) return nullptr;
        } else if (c == 'i' && v3_peek_next(st) == 'l') {
          third = expression_body(st);
          if (third == nullptr) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      return v3_make_comp(
          st, V3K_TRINARY, op,
          v3_make_comp(st, V3K_TRINARY_ARG1, first, v3_make_comp(st, V3K_TRINARY_ARG2, second, third)));
    }
    default:
      return nullptr;
  }
}

Comp *expression_body(demangle_v3_parse *st) {
  v3_nesting nest(st);
  if (nest.too_deep()) return nullptr;
  // The pairs "sr", "sp", "fp", "on", "il" and "tl" have to be caught before the final call, since
  // operator_expression would look their letters up as operators.
  char c = v3_peek(st);
  char next = v3_peek_next(st);
  if (c == 'L') return v3_expr_primary(st);
  if (c == 'T') return v3_template_param(st);
  if (c == 's' && next == 'r') {
    v3_advance(st, 2);
    Comp *type = v3_type(st);
    if (type == nullptr) return nullptr;
    return v3_make_comp(st, V3K_QUAL_NAME, type, name_with_args(st));
  }
  if (c == 's' && next == 'p') {
    v3_advance(st, 2);
    return v3_make_comp(st, V3K_PACK_EXPANSION, expression_body(st), nullptr);
  }
  if (c == 'f' && next == 'p') {
    v3_advance(st, 2);
    // Number 0 is kept for "fpT", the this pointer, so an ordinary parameter is stored one higher:
    // a compact number of 0 becomes 1. INT_MAX is refused because adding one would overflow.
    if (v3_check_char(st, 'T')) return v3_make_number_kind(st, V3K_FUNCTION_PARAM, 0);
    int index = v3_compact_number(st);
    if (index < 0 || index == INT_MAX) return nullptr;
    return v3_make_number_kind(st, V3K_FUNCTION_PARAM, index + 1);
  }
  if (v3_is_digit(c) || (c == 'o' && next == 'n')) {
    if (c == 'o') v3_advance(st, 2);
    return name_with_args(st);
  }
  if ((c == 'i' || c == 't') && next == 'l') {
    v3_advance(st, 2);
    Comp *type = nullptr;
    if (c == 't') {
      type = v3_type(st);
      if (type == nullptr) return nullptr;
    }
    return v3_make_comp(st, V3K_BRACED_INIT, type, v3_expression_list(st, 'E'));
  }
  return operator_expression(st);
}

}  // namespace

demangle_v3_component *v3_expression(demangle_v3_parse *st) {
  // The old value is put back rather than cleared, since expressions nest: clearing it after an
  // inner one would make the rest of the outer one read "cv" as a conversion operator.
  int was_in_expression = st->in_expression;
  st->in_expression = 1;
  Comp *ret = expression_body(st);
  st->in_expression = was_in_expression;
  return ret;
}

demangle_v3_component *v3_expression_list(demangle_v3_parse *st, char terminator) {
  // An empty list is still one ARG_LIST node with null links, so callers can tell it from a failed
  // parse, which is null.
  if (v3_check_char(st, terminator)) return v3_make_comp(st, V3K_ARG_LIST, nullptr, nullptr);
  Comp *list = nullptr;
  Comp **tail = &list;
  do {
    Comp *arg = v3_expression(st);
    if (arg == nullptr) return nullptr;
    *tail = v3_make_comp(st, V3K_ARG_LIST, arg, nullptr);
    if (*tail == nullptr) return nullptr;
    tail = &(*tail)->u.pair.right;
  } while (!v3_check_char(st, terminator));
  return list;
}

demangle_v3_component *v3_expr_primary(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'L')) return nullptr;
  Comp *ret;
  char c = v3_peek(st);
  if (c == '_' || c == 'Z') {
    ret = v3_mangled_name(st, false);
  } else {
    Comp *type = v3_type(st);
    if (type == nullptr) return nullptr;
    V3Kind kind = V3K_LITERAL;
    // The sign is carried by the kind, so "Lin5E" yields LITERAL_NEG with type int and the text 5.
    // The text up to 'E' is taken as it stands.
    if (v3_check_char(st, 'n')) kind = V3K_LITERAL_NEG;
    const char *value = st->cursor;
    while (v3_peek(st) != 'E') {
      if (v3_peek(st) == '\0') return nullptr;
      v3_advance(st, 1);
    }
    ret = v3_make_comp(st, kind, type, v3_make_name(st, value, static_cast<int>(st->cursor - value)));
  }
  return ret != nullptr && v3_check_char(st, 'E') ? ret : nullptr;
}
