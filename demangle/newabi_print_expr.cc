// The current-ABI printer: expressions, literals, fold expressions and pack
// expansions.

#include "demangle/newabi_printer.h"

namespace {

using Comp = demangle_v3_component;

// The operator text of an operator component, exactly as the table holds
// it; any other operator component (a cast, a vendor operator) is printed.
void print_expr_op(demangle_v3_printer *p, std::int32_t options, Comp *op) {
  // The table text keeps any trailing blank here, which separates a word operator from its
  // operand. A null operator goes to v3_print and fails the name.
  if (op != nullptr && op->kind == V3K_OPERATOR)
    v3_append(p, op->u.op->text, static_cast<std::size_t>(op->u.op->length));
  else
    v3_print(p, options, op);
}

// The argument pack that an expression refers to, or null.
Comp *find_pack(demangle_v3_printer *p, Comp *dc, int depth) {
  // Searches depth first, left before right, recursing on the left and looping on the right. The
  // step budget matters because this search runs again for each expansion and can cross shared
  // parts many times.
  while (dc != nullptr && !p->failed && v3_count_step(p)) {
    if (depth > 1000) {
      v3_fail(p);
      return nullptr;
    }
    switch (dc->kind) {
      case V3K_TEMPLATE_PARAM: {
        Comp *arg = v3_lookup_template_argument(p, dc);
        // An argument that isn't a list is an ordinary parameter, so this branch yields nothing
        // and the caller goes on to its right operand.
        return arg != nullptr && arg->kind == V3K_TEMPLATE_ARG_LIST ? arg : nullptr;
      }
      // A nested pack expansion ends the search because its pack belongs to that inner expansion.
      // The other kinds listed here are not searched for a pack either.
      case V3K_PACK_EXPANSION: case V3K_LAMBDA: case V3K_NAME: case V3K_ABI_TAG: case V3K_OPERATOR:
      case V3K_BUILTIN: case V3K_STD_TEXT: case V3K_CHARACTER: case V3K_FUNCTION_PARAM:
      case V3K_UNNAMED_TYPE: case V3K_FIXED_POINT: case V3K_DEFAULT_ARG: case V3K_NUMBER:
        return nullptr;
      case V3K_EXT_OPERATOR:
        dc = dc->u.ext_operator.name;
        break;
      case V3K_CTOR: case V3K_DTOR:
        dc = dc->u.xtor.name;
        break;
      default: {
        if (dc->kind < 0 || dc->kind >= kV3KindCount) return nullptr;
        // The first pack found decides how many times the pattern is repeated; later packs in the
        // same pattern are not compared with it.
        if (Comp *pack = find_pack(p, v3_left(dc), depth + 1)) return pack;
        dc = v3_right(dc);
        break;
      }
    }
  }
  return nullptr;
}

int pack_length(Comp *pack) {
  int count = 0;
  // An empty pack may be a single list node with a null left operand, so the walk stops there and
  // the length is 0.
  for (; pack != nullptr && pack->kind == V3K_TEMPLATE_ARG_LIST && v3_left(pack) != nullptr; pack = v3_right(pack))
    ++count;
  return count;
}

// The number of arguments of sizeof...(args), where an argument that is a
// pack expansion counts as the length of its pack.
int count_arguments(demangle_v3_printer *p, Comp *list) {
  // For the arguments int and Ts... where Ts holds three types, the count is 1 + 3 = 4. An
  // expansion for which no pack is found adds 0.
  int count = 0;
  for (Comp *a = list; a != nullptr && a->kind == V3K_TEMPLATE_ARG_LIST; a = v3_right(a)) {
    Comp *element = v3_left(a);
    if (element == nullptr) continue;
    if (element->kind == V3K_PACK_EXPANSION)
      count += pack_length(find_pack(p, v3_left(element), 0));
    else
      ++count;
  }
  return count;
}

void print_fold(demangle_v3_printer *p, std::int32_t options, const char *code, Comp *op, Comp *pack,
                Comp *init) {
  int hold_index = p->pack_index;
  // print_template_param prints one element for an index of 0 or more, so the index of a
  // surrounding expansion must be hidden while the fold prints. It is restored at the end for the
  // rest of that expansion.
  p->pack_index = -1;  // the whole pack
  switch (code[1]) {
    case 'l':
      v3_append(p, "(...");
      print_expr_op(p, options, op);
      v3_print_subexpr(p, options, pack);
      v3_append(p, ')');
      break;
    case 'r':
      v3_append(p, '(');
      v3_print_subexpr(p, options, pack);
      print_expr_op(p, options, op);
      v3_append(p, "...)");
      break;
    // Folds with an initial value print their two operands in stored order around the dots, in the
    // form "(a+...+b)".
    default:
      v3_append(p, '(');
      v3_print_subexpr(p, options, pack);
      print_expr_op(p, options, op);
      v3_append(p, "...");
      print_expr_op(p, options, op);
      v3_print_subexpr(p, options, init);
      v3_append(p, ')');
      break;
  }
  p->pack_index = hold_index;
}

void print_unary(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *op = v3_left(dc);
  Comp *operand = v3_right(dc);
  if (op == nullptr || operand == nullptr) {
    v3_fail(p);
    return;
  }
  // &A::f is printed without the member function's parameter list.
  if (v3_is_operator(op, "ad") && operand->kind == V3K_TYPED_NAME && v3_left(operand) != nullptr &&
      v3_left(operand)->kind == V3K_QUAL_NAME && v3_right(operand) != nullptr &&
      v3_right(operand)->kind == V3K_FUNCTION_TYPE)
    operand = v3_left(operand);
  if (op->kind == V3K_OPERATOR && operand->kind == V3K_BINARY_ARGS) {
    // The postfix form of ++ and --.
    v3_print_subexpr(p, options, v3_left(operand));
    print_expr_op(p, options, op);
    return;
  }
  // The value itself is printed instead of the operator: a pack of three gives "3", and an operand
  // without a pack gives "0".
  if (v3_is_operator(op, "sZ")) {
    v3_append_number(p, pack_length(find_pack(p, operand, 0)));
    return;
  }
  if (v3_is_operator(op, "sP")) {
    v3_append_number(p, count_arguments(p, operand));
    return;
  }
  if (op->kind == V3K_CAST) {
    v3_append(p, '(');
    v3_print(p, options, v3_left(op));
    v3_append(p, ')');
  } else {
    print_expr_op(p, options, op);
  }
  // The scope operator's operand is printed without brackets, whatever its kind.
  if (v3_is_operator(op, "gs")) {
    v3_print(p, options, operand);
  } else if (v3_is_operator(op, "st")) {
    // The brackets are written here because v3_print_subexpr leaves them off a plain name, which
    // would give "sizeof Foo" instead of "sizeof (Foo)".
    v3_append(p, '(');
    v3_print(p, options, operand);
    v3_append(p, ')');
  } else {
    v3_print_subexpr(p, options, operand);
  }
}

void print_binary(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *op = v3_left(dc);
  Comp *args = v3_right(dc);
  if (op == nullptr || args == nullptr || args->kind != V3K_BINARY_ARGS) {
    v3_fail(p);
    return;
  }
  // Two blanks stand in for a cast or vendor operator, so that the tests on code[0] and code[1]
  // can be made without a null check and match nothing.
  const char *code = op->kind == V3K_OPERATOR ? op->u.op->code : "  ";
  if (code[1] == 'c' && (code[0] == 'c' || code[0] == 'd' || code[0] == 'r' || code[0] == 's')) {
    // static_cast<T>(e) and its kin.
    print_expr_op(p, options, op);
    v3_append(p, '<');
    v3_print(p, options, v3_left(args));
    v3_append(p, ">(");
    v3_print(p, options, v3_right(args));
    v3_append(p, ')');
    return;
  }
  // For a fold the operand pair holds the folded operator on the left and the pack on the right.
  if (code[0] == 'f') {
    print_fold(p, options, code, v3_left(args), v3_right(args), nullptr);
    return;
  }
  // A '>' must not close the template argument list around it.
  bool greater = op->kind == V3K_OPERATOR && op->u.op->length == 1 && op->u.op->text[0] == '>';
  if (greater) v3_append(p, '(');
  Comp *left = v3_left(args);
  // A callee that carries its function type is reduced to its name, so that its parameter types
  // don't appear between the name and the call's arguments.
  if (v3_is_operator(op, "cl") && left != nullptr && left->kind == V3K_TYPED_NAME) {
    if (v3_right(left) == nullptr || v3_right(left)->kind != V3K_FUNCTION_TYPE) v3_fail(p);
    v3_print_subexpr(p, options, v3_left(left));
  } else {
    v3_print_subexpr(p, options, left);
  }
  if (v3_is_operator(op, "ix")) {
    v3_append(p, '[');
    v3_print(p, options, v3_right(args));
    v3_append(p, ']');
  } else {
    // A call has no operator text. The argument list isn't one of the bare kinds, so
    // v3_print_subexpr supplies the parentheses, as in "f(x, y)".
    if (!v3_is_operator(op, "cl")) print_expr_op(p, options, op);
    v3_print_subexpr(p, options, v3_right(args));
  }
  if (greater) v3_append(p, ')');
}

void print_trinary(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *op = v3_left(dc);
  Comp *arg1 = v3_right(dc);
  // The three operands are chained as first, then a second record holding the other two; the whole
  // chain is checked before anything is read from it.
  if (op == nullptr || arg1 == nullptr || arg1->kind != V3K_TRINARY_ARG1 || v3_right(arg1) == nullptr ||
      v3_right(arg1)->kind != V3K_TRINARY_ARG2) {
    v3_fail(p);
    return;
  }
  Comp *first = v3_left(arg1);
  Comp *second = v3_left(v3_right(arg1));
  Comp *third = v3_right(v3_right(arg1));
  const char *code = op->kind == V3K_OPERATOR ? op->u.op->code : "  ";
  // Here the first operand is the folded operator, the second the pack and the third the initial
  // value.
  if (code[0] == 'f') {
    print_fold(p, options, code, first, second, third);
    return;
  }
  if (v3_is_operator(op, "qu")) {
    v3_print_subexpr(p, options, first);
    print_expr_op(p, options, op);
    v3_print_subexpr(p, options, second);
    v3_append(p, " : ");
    v3_print_subexpr(p, options, third);
    return;
  }
  // What remains is printed as a new expression: placement arguments, type and initializer, as in
  // "new (p) T(x)". An empty placement list has a null left operand and is skipped; a null
  // initializer is allowed.
  v3_append(p, "new ");
  if (first != nullptr && v3_left(first) != nullptr) {
    v3_print_subexpr(p, options, first);
    v3_append(p, ' ');
  }
  v3_print(p, options, second);
  if (third != nullptr) v3_print_subexpr(p, options, third);
}

void print_literal(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *type = v3_left(dc);
  Comp *value = v3_right(dc);
  bool negative = dc->kind == V3K_LITERAL_NEG;
  V3PrintKind kind = type != nullptr && type->kind == V3K_BUILTIN ? type->u.builtin->print : V3P_DEFAULT;
  if (kind >= V3P_INT && kind <= V3P_UNSIGNED_LONG_LONG && value != nullptr && value->kind == V3K_NAME) {
    // Indexed by the print kind, so the entries must stay in the order of V3PrintKind. The value 5
    // of type unsigned long prints as "5ul", without a cast.
    static constexpr const char *kSuffix[] = {"", "", "u", "l", "ul", "ll", "ull"};
    if (negative) v3_append(p, '-');
    v3_print(p, options, value);
    v3_append(p, kSuffix[kind]);
    return;
  }
  // Only the single characters 0 and 1 become words; another value falls through to the cast form,
  // such as "(bool)2".
  if (kind == V3P_BOOL && !negative && value != nullptr && value->kind == V3K_NAME && value->u.name.length == 1) {
    if (value->u.name.text[0] == '0') {
      v3_append(p, "false");
      return;
    }
    if (value->u.name.text[0] == '1') {
      v3_append(p, "true");
      return;
    }
  }
  v3_append(p, '(');
  v3_print(p, options, type);
  v3_append(p, ')');
  if (negative) v3_append(p, '-');
  // The brackets mark a floating value that is printed as its encoded text, not converted to a
  // decimal number.
  if (kind == V3P_FLOAT) v3_append(p, '[');
  v3_print(p, options, value);
  if (kind == V3P_FLOAT) v3_append(p, ']');
}

void print_pack_expansion(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *pattern = v3_left(dc);
  Comp *pack = find_pack(p, pattern, 0);
  if (pack == nullptr) {
    // Only function parameter packs are involved.
    v3_print_subexpr(p, options, pattern);
    v3_append(p, "...");
    return;
  }
  // An empty pack prints nothing, which is the case where print_list takes back its separator. For
  // a pack of int and char the pattern T* prints as "int*, char*".
  int len = pack_length(pack);
  for (int i = 0; i < len && !p->failed; ++i) {
    p->pack_index = i;
    v3_print(p, options, pattern);
    if (i < len - 1) v3_append(p, ", ");
  }
}

}  // namespace

void v3_print_subexpr(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  // Other kinds get brackets even where precedence doesn't need them, so adding the literal 1 to x
  // prints as "x+(1)". A null operand writes the '(' and then fails in v3_print.
  bool bare = dc != nullptr && (dc->kind == V3K_NAME || dc->kind == V3K_QUAL_NAME ||
                                dc->kind == V3K_BRACED_INIT || dc->kind == V3K_FUNCTION_PARAM);
  if (!bare) v3_append(p, '(');
  v3_print(p, options, dc);
  if (!bare) v3_append(p, ')');
}

void v3_print_expression(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  switch (dc->kind) {
    case V3K_NULLARY:
      // An operator without operands, such as a rethrowing "throw", is just its text.
      print_expr_op(p, options, v3_left(dc));
      return;
    case V3K_UNARY:
      print_unary(p, options, dc);
      return;
    case V3K_BINARY:
      print_binary(p, options, dc);
      return;
    case V3K_TRINARY:
      print_trinary(p, options, dc);
      return;
    case V3K_LITERAL:
    case V3K_LITERAL_NEG:
      print_literal(p, options, dc);
      return;
    case V3K_PACK_EXPANSION:
      print_pack_expansion(p, options, dc);
      return;
    default:
      v3_fail(p);
      return;
  }
}
