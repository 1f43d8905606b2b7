// The current-ABI grammar: types, function types and template arguments.

#include "demangle/newabi_parse.h"

namespace {

using Comp = demangle_v3_component;

// 'D' alone does not settle it, as it also opens types such as "Di"; the second letter decides.
// type_qualifiers relies on this test and treats a letter other than 'x', 'o' and 'O' as 'w'.
bool starts_qualifier(const demangle_v3_parse *st) {
  char c = v3_peek(st);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c != 'D') return false;
  char next = v3_peek_next(st);
  return next == 'x' || next == 'o' || next == 'O' || next == 'w';
}

// Reads a qualifier chain into *pret and answers the slot where the
// qualified type goes, or null. Before a function type the plain qualifiers
// become their member-function forms.
Comp **type_qualifiers(demangle_v3_parse *st, Comp **pret) {
  Comp **pstart = pret;
  while (starts_qualifier(st)) {
    char c = v3_next_char(st);
    V3Kind kind;
    Comp *right = nullptr;
    if (c == 'r') {
      kind = V3K_RESTRICT;
    } else if (c == 'V') {
      kind = V3K_VOLATILE;
    } else if (c == 'K') {
      kind = V3K_CONST;
    } else {
      c = v3_next_char(st);
      if (c == 'x') {
        kind = V3K_TRANSACTION_SAFE;
      } else if (c == 'o') {
        kind = V3K_NOEXCEPT;
      } else if (c == 'O') {
        kind = V3K_NOEXCEPT;
        right = v3_expression(st);
        if (right == nullptr || !v3_check_char(st, 'E')) return nullptr;
      } else {
        kind = V3K_THROW_SPEC;
        right = v3_parameter_list(st);
        if (right == nullptr || !v3_check_char(st, 'E')) return nullptr;
      }
    }
    *pret = v3_make_comp(st, kind, nullptr, right);
    if (*pret == nullptr) return nullptr;
    pret = &(*pret)->u.pair.left;
  }
  // The kinds are rewritten only now because the letter after the last qualifier shows whether
  // this is a function: "KFvvE" gives CONST_THIS, "Ki" gives CONST. Exception and transaction
  // kinds stay as they are.
  if (v3_peek(st) == 'F') {
    for (Comp **p = pstart; p != pret; p = &(*p)->u.pair.left) {
      switch ((*p)->kind) {
        case V3K_RESTRICT: (*p)->kind = V3K_RESTRICT_THIS; break;
        case V3K_VOLATILE: (*p)->kind = V3K_VOLATILE_THIS; break;
        case V3K_CONST: (*p)->kind = V3K_CONST_THIS; break;
        default: break;
      }
    }
  }
  return pret;
}

Comp *ref_qualifier(demangle_v3_parse *st, Comp *function) {
  char c = v3_peek(st);
  if (c == 'R' || c == 'O') {
    v3_advance(st, 1);
    return v3_make_comp(st, c == 'R' ? V3K_REF_THIS : V3K_RVALUE_REF_THIS, function, nullptr);
  }
  return function;
}

Comp *function_type(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'F')) return nullptr;
  if (v3_peek(st) == 'Y') v3_advance(st, 1);
  Comp *ret = v3_bare_function_type(st, true);
  if (ret == nullptr) return nullptr;
  // The ref-qualifier stands after the parameters and before 'E'; v3_parameter_list stops in front
  // of it for that reason.
  ret = ref_qualifier(st, ret);
  return ret != nullptr && v3_check_char(st, 'E') ? ret : nullptr;
}

Comp *array_type(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'A')) return nullptr;
  // dim stays null for an unknown bound, as in "A_i". A numeric bound is kept as text, so its size
  // has no limit here; another bound is parsed as an expression.
  Comp *dim = nullptr;
  char c = v3_peek(st);
  if (c == '_') {
    // no dimension
  } else if (v3_is_digit(c)) {
    const char *digits = st->cursor;
    while (v3_is_digit(v3_peek(st))) v3_advance(st, 1);
    dim = v3_make_name(st, digits, static_cast<int>(st->cursor - digits));
    if (dim == nullptr) return nullptr;
  } else {
    dim = v3_expression(st);
    if (dim == nullptr) return nullptr;
  }
  if (!v3_check_char(st, '_')) return nullptr;
  return v3_make_comp(st, V3K_ARRAY_TYPE, dim, v3_type(st));
}

Comp *member_pointer_type(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'M')) return nullptr;
  // The class comes first in the text and is read in its own statement: two parses inside one
  // argument list could run in either order.
  Comp *cls = v3_type(st);
  if (cls == nullptr) return nullptr;
  return v3_make_comp(st, V3K_MEMBER_POINTER, cls, v3_type(st));
}

Comp *vector_type(demangle_v3_parse *st) {
  Comp *dim;
  if (v3_peek(st) == '_') {
    v3_advance(st, 1);
    dim = v3_expression(st);
  } else {
    int n = 0;
    dim = v3_number(st, &n) ? v3_make_number_kind(st, V3K_NUMBER, n) : nullptr;
  }
  if (dim == nullptr || !v3_check_char(st, '_')) return nullptr;
  return v3_make_comp(st, V3K_VECTOR, dim, v3_type(st));
}

Comp *fixed_point_type(demangle_v3_parse *st) {
  // A leading digit means an accumulator type with integral bits. The bit counts are read past,
  // and only the length type, accum and sat are stored. Only 's' gives a saturating type.
  bool accum = v3_is_digit(v3_peek(st));
  int ignored = 0;
  if (accum && !v3_number(st, &ignored)) return nullptr;
  Comp *length = v3_type(st);
  if (length == nullptr || !v3_number(st, &ignored)) return nullptr;
  bool sat = v3_next_char(st) == 's';
  return v3_make_fixed_point(st, length, accum, sat);
}

// The 'D' forms of a type; *can_subst tells whether the result is a
// substitution candidate.
Comp *d_type(demangle_v3_parse *st, bool *can_subst) {
  // *can_subst starts out false and is raised for decltype, pack expansions and vectors; built-in
  // types, "auto" and fixed-point types stay out of the numbering.
  v3_advance(st, 1);
  char c = v3_next_char(st);
  *can_subst = false;
  int row = -1;
  switch (c) {
    case 'T':
    case 't': {
      *can_subst = true;
      Comp *ret = v3_make_comp(st, V3K_DECLTYPE, v3_expression(st), nullptr);
      return ret != nullptr && v3_check_char(st, 'E') ? ret : nullptr;
    }
    case 'p':
      *can_subst = true;
      return v3_make_comp(st, V3K_PACK_EXPANSION, v3_type(st), nullptr);
    case 'a': {
      static constexpr char kAuto[] = "auto";
      return v3_make_name(st, kAuto, 4);
    }
    case 'f': row = kV3BuiltinDecimal32; break;
    case 'd': row = kV3BuiltinDecimal64; break;
    case 'e': row = kV3BuiltinDecimal128; break;
    case 'h': row = kV3BuiltinHalf; break;
    case 's': row = kV3BuiltinChar16; break;
    case 'i': row = kV3BuiltinChar32; break;
    case 'n': row = kV3BuiltinNullptr; break;
    case 'F': return fixed_point_type(st);
    case 'v':
      *can_subst = true;
      return vector_type(st);
    default: return nullptr;
  }
  return v3_make_builtin(st, &demangle_v3_builtin_type_table[row]);
}

}  // namespace

demangle_v3_component *v3_type(demangle_v3_parse *st) {
  v3_nesting nest(st);
  if (nest.too_deep()) return nullptr;
  if (starts_qualifier(st)) {
    // Qualifiers in a row count as one candidate: "VKi" adds the fully qualified int once, not
    // const int as well. A function is read through function_type, bypassing v3_type, because the
    // plain function type behind the qualifiers would otherwise be numbered too.
    Comp *ret = nullptr;
    Comp **pret = type_qualifiers(st, &ret);
    if (pret == nullptr) return nullptr;
    *pret = v3_peek(st) == 'F' ? function_type(st) : v3_type(st);
    if (*pret == nullptr) return nullptr;
    // For "KFvvRE" the tree starts as CONST_THIS(REF_THIS(F)) and leaves as
    // REF_THIS(CONST_THIS(F)), the order nested_name also produces. F is saved first because the
    // link to it is then overwritten.
    if ((*pret)->kind == V3K_REF_THIS || (*pret)->kind == V3K_RVALUE_REF_THIS) {
      // The ref-qualifier wraps the other qualifiers of the function.
      Comp *function = v3_left(*pret);
      (*pret)->u.pair.left = ret;
      ret = *pret;
      *pret = function;
    }
    return v3_add_substitution(st, ret) ? ret : nullptr;
  }

  bool can_subst = true;
  Comp *ret;
  char c = v3_peek(st);
  switch (c) {
    case 'u':
      v3_advance(st, 1);
      ret = v3_make_comp(st, V3K_VENDOR_TYPE, v3_source_name(st), nullptr);
      break;
    case 'F':
      ret = function_type(st);
      break;
    case 'N':
    case 'Z':
      ret = v3_name(st);
      break;
    case 'A':
      ret = array_type(st);
      break;
    case 'M':
      ret = member_pointer_type(st);
      break;
    case 'T':
      ret = v3_template_param(st);
      if (ret != nullptr && v3_peek(st) == 'I') {
        if (!st->in_conversion) {
          if (!v3_add_substitution(st, ret)) return nullptr;
          ret = v3_make_comp(st, V3K_TEMPLATE, ret, v3_template_args(st));
        } else {
          // In a conversion operator's type the arguments may belong to the
          // enclosing prefix: keep them only when a second list follows.
          const char *cursor = st->cursor;
          // Rewinding all three undoes the trial parse: the cursor, the nodes taken and the
          // candidates added. In "cvT_IiEv" no second 'I' follows, so <int> is given back and the
          // enclosing name reads it; in "cvT_IiEIcE" the first list stays with T_ and the second
          // goes to the operator.
          int comps = st->next_comp;
          int subs = st->next_sub;
          Comp *args = v3_template_args(st);
          if (args != nullptr && v3_peek(st) == 'I') {
            if (!v3_add_substitution(st, ret)) return nullptr;
            ret = v3_make_comp(st, V3K_TEMPLATE, ret, args);
          } else {
            st->cursor = cursor;
            st->next_comp = comps;
            st->next_sub = subs;
          }
        }
      }
      break;
    case 'S': {
      char next = v3_peek_next(st);
      // A numbered reference already has its place, so it is added again only when arguments make
      // a new type of it. A bare standard abbreviation is not a candidate either, but a name built
      // on one, such as "St1A", is.
      if (v3_is_digit(next) || next == '_' || v3_is_upper(next)) {
        ret = v3_substitution(st, false);
        if (ret != nullptr && v3_peek(st) == 'I')
          ret = v3_make_comp(st, V3K_TEMPLATE, ret, v3_template_args(st));
        else
          can_subst = false;
      } else {
        ret = v3_name(st);
        if (ret != nullptr && ret->kind == V3K_STD_TEXT) can_subst = false;
      }
      break;
    }
    case 'P':
    case 'R':
    case 'O':
    case 'C':
    case 'G': {
      v3_advance(st, 1);
      V3Kind kind = c == 'P' ? V3K_POINTER
                    : c == 'R' ? V3K_REFERENCE
                    : c == 'O' ? V3K_RVALUE_REFERENCE
                    : c == 'C' ? V3K_COMPLEX
                               : V3K_IMAGINARY;
      // The inner call numbers the pointee first: "PP1A" adds A, A* and A**, in that order.
      ret = v3_make_comp(st, kind, v3_type(st), nullptr);
      break;
    }
    case 'U': {
      v3_advance(st, 1);
      // The qualifier precedes the type in the text but is stored on the right, with the type on
      // the left as in the other qualifier nodes.
      Comp *qualifier = v3_source_name(st);
      if (qualifier != nullptr && v3_peek(st) == 'I')
        qualifier = v3_make_comp(st, V3K_TEMPLATE, qualifier, v3_template_args(st));
      if (qualifier == nullptr) return nullptr;
      ret = v3_make_comp(st, V3K_VENDOR_QUAL, v3_type(st), qualifier);
      break;
    }
    case 'D':
      ret = d_type(st, &can_subst);
      break;
    default:
      if (v3_is_digit(c)) {
        ret = v3_name(st);
      } else if (v3_is_lower(c)) {
        v3_advance(st, 1);
        // c is a lower-case letter here, so the index lies in 0 to 25; 'r' and 'u' were taken
        // earlier. Built-in types are not numbered.
        ret = v3_make_builtin(st, &demangle_v3_builtin_type_table[c - 'a']);
        can_subst = false;
      } else {
        return nullptr;
      }
      break;
  }
  if (ret == nullptr) return nullptr;
  if (can_subst && !v3_add_substitution(st, ret)) return nullptr;
  return ret;
}

demangle_v3_component *v3_bare_function_type(demangle_v3_parse *st, bool has_return_type) {
  // A 'J' overrides the caller: a return type is present whatever the name suggested.
  if (v3_peek(st) == 'J') {
    v3_advance(st, 1);
    has_return_type = true;
  }
  Comp *return_type = nullptr;
  if (has_return_type) {
    return_type = v3_type(st);
    if (return_type == nullptr) return nullptr;
  }
  Comp *params = v3_parameter_list(st);
  if (params == nullptr) return nullptr;
  return v3_make_comp(st, V3K_FUNCTION_TYPE, return_type, params);
}

demangle_v3_component *v3_parameter_list(demangle_v3_parse *st) {
  Comp *list = nullptr;
  Comp **tail = &list;
  for (;;) {
    char c = v3_peek(st);
    if (c == '\0' || c == 'E' || c == '.') break;
    // 'R' or 'O' normally starts a reference type; straight before 'E' there is no type left, so
    // it is the function's ref-qualifier and stays unread.
    if ((c == 'R' || c == 'O') && v3_peek_next(st) == 'E') break;
    Comp *type = v3_type(st);
    if (type == nullptr) return nullptr;
    *tail = v3_make_comp(st, V3K_ARG_LIST, type, nullptr);
    if (*tail == nullptr) return nullptr;
    tail = &(*tail)->u.pair.right;
  }
  // A list without a type is an error, since an absence of parameters is written as 'v'. That case
  // keeps one node with a null left link, so a null result still means failure.
  if (list == nullptr) return nullptr;
  // A lone void means no parameters.
  Comp *first = v3_left(list);
  if (v3_right(list) == nullptr && first->kind == V3K_BUILTIN && first->u.builtin->print == V3P_VOID)
    list->u.pair.left = nullptr;
  return list;
}

namespace {

Comp *template_arg(demangle_v3_parse *st) {
  switch (v3_peek(st)) {
    case 'X': {
      v3_advance(st, 1);
      Comp *ret = v3_expression(st);
      return ret != nullptr && v3_check_char(st, 'E') ? ret : nullptr;
    }
    case 'L':
      return v3_expr_primary(st);
    // A nested list is an argument pack and becomes one argument holding a list of its own.
    case 'I':
    case 'J':
      return v3_template_args(st);
    default:
      return v3_type(st);
  }
}

}  // namespace

demangle_v3_component *v3_template_args(demangle_v3_parse *st) {
  v3_nesting nest(st);
  if (nest.too_deep()) return nullptr;
  // In "N1AI1BEC1Ev" reading the argument sets last_name to B; putting A back lets the constructor
  // after the list be named A.
  Comp *hold_last_name = st->last_name;
  char c = v3_next_char(st);
  if (c != 'I' && c != 'J') return nullptr;
  Comp *list = v3_template_arg_list(st);
  st->last_name = hold_last_name;
  return list;
}

demangle_v3_component *v3_template_arg_list(demangle_v3_parse *st) {
  // An empty pack gives one node with null links, since null would be taken as failure.
  if (v3_check_char(st, 'E')) return v3_make_comp(st, V3K_TEMPLATE_ARG_LIST, nullptr, nullptr);
  Comp *list = nullptr;
  Comp **tail = &list;
  do {
    Comp *arg = template_arg(st);
    if (arg == nullptr) return nullptr;
    *tail = v3_make_comp(st, V3K_TEMPLATE_ARG_LIST, arg, nullptr);
    if (*tail == nullptr) return nullptr;
    tail = &(*tail)->u.pair.right;
  } while (!v3_check_char(st, 'E'));
  return list;
}
