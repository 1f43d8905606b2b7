// The current-ABI grammar: mangled names, encodings, special names and the
// name productions.

#include <cstring>

#include "demangle/demangle.h"
#include "demangle/newabi_parse.h"

namespace {

using Comp = demangle_v3_component;

constexpr char kAnonymousNamespace[] = "(anonymous namespace)";

// A name followed by template arguments: the name becomes a substitution
// candidate and the whole a template.
Comp *with_template_args(demangle_v3_parse *st, Comp *dc) {
  if (dc == nullptr || v3_peek(st) != 'I') return dc;
  // The bare name has to be numbered before the arguments are read, because the arguments may add
  // candidates of their own and later references count in order. For "1AI1BE" that gives A first,
  // then B.
  if (!v3_add_substitution(st, dc)) return nullptr;
  return v3_make_comp(st, V3K_TEMPLATE, dc, v3_template_args(st));
}

// A clone suffix: '.' and lower-case letters or '_', then any number of
// '.' and digits, the whole text as one name.
Comp *clone_suffix(demangle_v3_parse *st, Comp *encoding) {
  const char *suffix = st->cursor;
  const char *p = suffix;
  auto at = [&](const char *q) { return q < st->end ? *q : '\0'; };
  // ".constprop.0" is taken whole by one call: the letters here, then ".0" in the digit loop.
  // ".part.1.isra.2" needs two calls, as the digit loop stops at ".isra"; v3_mangled_name makes
  // the second, which wraps the first CLONE in another.
  if (at(p) == '.' && (v3_is_lower(at(p + 1)) || at(p + 1) == '_')) {
    p += 2;
    while (v3_is_lower(at(p)) || at(p) == '_') ++p;
  }
  while (at(p) == '.' && v3_is_digit(at(p + 1))) {
    p += 2;
    while (v3_is_digit(at(p))) ++p;
  }
  st->cursor = p;
  return v3_make_comp(st, V3K_CLONE, encoding, v3_make_name(st, suffix, static_cast<int>(p - suffix)));
}

// Whether an encoding's name is followed by a function type with a return
// type: a template function other than a constructor, destructor or
// conversion operator.
bool is_ctor_dtor_or_conversion(const Comp *dc) {
  // Follows the right link, since the last component of a qualified or local name is the one that
  // names the function: a constructor template of A is judged by its constructor, not by the scope
  // A.
  while (dc != nullptr) {
    switch (dc->kind) {
      case V3K_QUAL_NAME:
      case V3K_LOCAL_NAME:
        dc = v3_right(dc);
        break;
      case V3K_CTOR:
      case V3K_DTOR:
      case V3K_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Decides whether v3_encoding reads a return type ahead of the parameters; a wrong answer would
// shift the whole parameter list by one type. Only a template at the outside counts: A<int>::f is
// a QUAL_NAME and gives false, while A::f<int> is a TEMPLATE and gives true. Function qualifiers
// are stepped over first.
bool has_return_type(const Comp *dc) {
  while (dc != nullptr) {
    if (dc->kind == V3K_LOCAL_NAME) {
      // The entity of a local name decides, as it would at namespace scope.
      dc = v3_right(dc);
    } else if (dc->kind == V3K_TEMPLATE) {
      return !is_ctor_dtor_or_conversion(v3_left(dc));
    } else if (v3_is_function_qualifier(dc->kind)) {
      dc = v3_left(dc);
    } else {
      return false;
    }
  }
  return false;
}

// 'h' number '_' or 'v' number '_' number '_'; c is the letter when the
// caller has already read it, else 0.
bool call_offset(demangle_v3_parse *st, char c) {
  if (c == '\0') c = v3_next_char(st);
  int ignored = 0;
  if (c == 'h') {
    if (!v3_number(st, &ignored)) return false;
  } else if (c == 'v') {
    if (!v3_number(st, &ignored) || !v3_check_char(st, '_') || !v3_number(st, &ignored)) return false;
  } else {
    return false;
  }
  return v3_check_char(st, '_');
}

// 'Gr': a Java resource name with its "$S", "$_" and "$$" escapes.
Comp *java_resource(demangle_v3_parse *st) {
  int length = 0;
  // The count includes the '_' after it, hence the decrement below and the refusal of 1 or less,
  // which would leave no name.
  if (!v3_number(st, &length) || length <= 1 || !v3_check_char(st, '_')) return nullptr;
  --length;
  Comp *result = nullptr;
  while (length > 0) {
    Comp *piece;
    // An escape uses up two characters of the count, so one with a single character left is
    // refused. The text "a$Sb" uses 4 and becomes a, '/' and b, joined to the left as ((a /) b).
    if (v3_peek(st) == '$') {
      if (length < 2) return nullptr;
      char c;
      switch (v3_peek_next(st)) {
        case 'S': c = '/'; break;
        case '_': c = '.'; break;
        case '$': c = '$'; break;
        default: return nullptr;
      }
      v3_advance(st, 2);
      length -= 2;
      piece = v3_make_number_kind(st, V3K_CHARACTER, c);
    } else {
      const char *text = st->cursor;
      int n = 0;
      while (n < length && text + n < st->end && text[n] != '$') ++n;
      if (n < length && text + n >= st->end) return nullptr;  // the input ends inside the count
      v3_advance(st, n);
      length -= n;
      piece = v3_make_name(st, text, n);
    }
    if (piece == nullptr) return nullptr;
    result = result == nullptr ? piece : v3_make_comp(st, V3K_COMPOUND_NAME, result, piece);
    if (result == nullptr) return nullptr;
  }
  return v3_make_comp(st, V3K_JAVA_RESOURCE, result, nullptr);
}

Comp *special_name(demangle_v3_parse *st) {
  char c = v3_next_char(st);
  if (c == 'T') {
    c = v3_next_char(st);
    switch (c) {
      case 'V': return v3_make_comp(st, V3K_VTABLE, v3_type(st), nullptr);
      case 'T': return v3_make_comp(st, V3K_VTT, v3_type(st), nullptr);
      case 'I': return v3_make_comp(st, V3K_TYPEINFO, v3_type(st), nullptr);
      case 'S': return v3_make_comp(st, V3K_TYPEINFO_NAME, v3_type(st), nullptr);
      case 'F': return v3_make_comp(st, V3K_TYPEINFO_FN, v3_type(st), nullptr);
      case 'J': return v3_make_comp(st, V3K_JAVA_CLASS, v3_type(st), nullptr);
      case 'h':
        if (!call_offset(st, 'h')) return nullptr;
        return v3_make_comp(st, V3K_THUNK, v3_encoding(st, false), nullptr);
      case 'v':
        if (!call_offset(st, 'v')) return nullptr;
        return v3_make_comp(st, V3K_VIRTUAL_THUNK, v3_encoding(st, false), nullptr);
      case 'c':
        // A covariant thunk carries two offsets, and neither letter has been read yet, so each
        // call reads its own. The 'h' and 'v' thunks pass the letter that the switch already
        // consumed.
        if (!call_offset(st, '\0') || !call_offset(st, '\0')) return nullptr;
        return v3_make_comp(st, V3K_COVARIANT_THUNK, v3_encoding(st, false), nullptr);
      case 'C': {
        // The mangling names the derived class first, but the node holds the base on the left and
        // the derived class on the right, so the derived type is kept in a variable until the base
        // has been read.
        Comp *derived = v3_type(st);
        int offset = 0;
        if (derived == nullptr || !v3_number(st, &offset) || !v3_check_char(st, '_')) return nullptr;
        Comp *base = v3_type(st);
        return v3_make_comp(st, V3K_CONSTRUCTION_VTABLE, base, derived);
      }
      case 'H': return v3_make_comp(st, V3K_TLS_INIT, v3_name(st), nullptr);
      case 'W': return v3_make_comp(st, V3K_TLS_WRAPPER, v3_name(st), nullptr);
      default: return nullptr;
    }
  }
  if (c == 'G') {
    c = v3_next_char(st);
    switch (c) {
      case 'V': return v3_make_comp(st, V3K_GUARD, v3_name(st), nullptr);
      case 'R': {
        Comp *name = v3_name(st);
        int number = 0;
        if (name == nullptr || !v3_number(st, &number)) return nullptr;
        return v3_make_comp(st, V3K_REFTEMP, name, v3_make_number_kind(st, V3K_NUMBER, number));
      }
      case 'A': return v3_make_comp(st, V3K_HIDDEN_ALIAS, v3_encoding(st, false), nullptr);
      case 'T': {
        V3Kind kind = v3_next_char(st) == 'n' ? V3K_NONTRANSACTION_CLONE : V3K_TRANSACTION_CLONE;
        return v3_make_comp(st, kind, v3_encoding(st, false), nullptr);
      }
      case 'r': return java_resource(st);
      default: return nullptr;
    }
  }
  return nullptr;
}

// A source name's identifier of the given length.
Comp *identifier(demangle_v3_parse *st, int length) {
  const char *text = st->cursor;
  if (st->end - text < length) return nullptr;
  v3_advance(st, length);
  // In Java mode a '$' straight after the identifier is skipped although the length does not count
  // it; otherwise it would be left for the next production.
  if ((st->options & DEMANGLE_OPT_JAVA) != 0 && v3_peek(st) == '$') v3_advance(st, 1);
  if (length >= 10 && std::memcmp(text, "_GLOBAL_", 8) == 0 &&
      (text[8] == '.' || text[8] == '_' || text[8] == '$') && text[9] == 'N')
    return v3_make_name(st, kAnonymousNamespace, sizeof kAnonymousNamespace - 1);
  return v3_make_name(st, text, length);
}

// Reads and drops the number that tells equal local names apart. "_3" is the short form; "__12_"
// is the long one, whose closing '_' is required only from 10 up. No '_' at all succeeds too,
// since the number is optional.
bool discriminator(demangle_v3_parse *st) {
  if (v3_peek(st) != '_') return true;
  v3_advance(st, 1);
  bool two = false;
  if (v3_peek(st) == '_') {
    two = true;
    v3_advance(st, 1);
  }
  int num = 0;
  if (!v3_number(st, &num) || num < 0) return false;
  if (two && num >= 10 && !v3_check_char(st, '_')) return false;
  return true;
}

// A constructor or destructor has no name in the mangling; it takes st->last_name, the source name
// or standard abbreviation recorded last. That is why v3_template_args and abi_tags restore
// last_name: the names they read would otherwise become the constructor's.
Comp *ctor_dtor_name(demangle_v3_parse *st) {
  Comp *name = st->last_name;
  if (name == nullptr || (name->kind != V3K_NAME && name->kind != V3K_STD_TEXT)) return nullptr;
  if (v3_peek(st) == 'C') {
    bool inheriting = v3_peek_next(st) == 'I';
    // For "CI1" the 'I' is skipped with the 'C'. The inherited base type after the digit is parsed
    // to move the cursor and to number its candidates, then dropped.
    v3_advance(st, inheriting ? 2 : 1);
    char c = v3_next_char(st);
    if (c < '1' || c > '5') return nullptr;
    if (inheriting && v3_type(st) == nullptr) return nullptr;
    return v3_make_ctor(st, c - '0', name);
  }
  v3_advance(st, 1);
  // Destructor digits start at 0 and skip 3, so they are mapped by hand: '0' gives 1 and '2' gives
  // 3, while '4' and '5' keep their value. Constructors use the digit itself.
  int kind;
  switch (v3_next_char(st)) {
    case '0': kind = 1; break;
    case '1': kind = 2; break;
    case '2': kind = 3; break;
    case '4': kind = 4; break;
    case '5': kind = 5; break;
    default: return nullptr;
  }
  return v3_make_dtor(st, kind, name);
}

// 'Ul' parameters 'E' number, or 'Ut' number.
Comp *unnamed_type_or_lambda(demangle_v3_parse *st) {
  char c = v3_peek_next(st);
  Comp *ret;
  if (c == 'l') {
    v3_advance(st, 2);
    Comp *params = v3_parameter_list(st);
    if (params == nullptr || !v3_check_char(st, 'E')) return nullptr;
    int num = v3_compact_number(st);
    if (num < 0) return nullptr;
    ret = v3_make_numbered(st, V3K_LAMBDA, params, num);
  } else if (c == 't') {
    v3_advance(st, 2);
    int num = v3_compact_number(st);
    if (num < 0) return nullptr;
    ret = v3_make_number_kind(st, V3K_UNNAMED_TYPE, num);
  } else {
    return nullptr;
  }
  // Not a substitution candidate by itself: the prefix or the local name
  // that holds it is, and counting both would shift every later reference.
  return ret;
}

Comp *abi_tags(demangle_v3_parse *st, Comp *dc) {
  Comp *hold = st->last_name;
  while (dc != nullptr && v3_peek(st) == 'B') {
    v3_advance(st, 1);
    dc = v3_make_comp(st, V3K_ABI_TAG, dc, v3_source_name(st));
  }
  st->last_name = hold;
  return dc;
}

Comp *nested_name(demangle_v3_parse *st);
Comp *local_name(demangle_v3_parse *st);

// The qualifier chain of a nested name: member-function forms.
Comp **member_qualifiers(demangle_v3_parse *st, Comp **pret) {
  // Builds the chain outside in: each node goes into the left slot of the one before, and the slot
  // returned is the innermost. With no qualifier it is the caller's own slot, so nested_name can
  // store the prefix either way.
  for (;;) {
    V3Kind kind;
    switch (v3_peek(st)) {
      case 'r': kind = V3K_RESTRICT_THIS; break;
      case 'V': kind = V3K_VOLATILE_THIS; break;
      case 'K': kind = V3K_CONST_THIS; break;
      default: return pret;
    }
    v3_advance(st, 1);
    *pret = v3_make_comp(st, kind, nullptr, nullptr);
    if (*pret == nullptr) return nullptr;
    pret = &(*pret)->u.pair.left;
  }
}

// Builds the name left to right and returns at 'E' without consuming it, which nested_name does. A
// longer prefix becomes a candidate unless 'E' follows: in "N1A1B1fE", A and A::B are numbered but
// A::B::f is not, since the complete name is left to the caller; v3_type adds it when it is a
// type.
Comp *prefix(demangle_v3_parse *st) {
  Comp *ret = nullptr;
  for (;;) {
    char c = v3_peek(st);
    if (c == '\0') return nullptr;
    if (c == 'E') return ret;
    V3Kind combine = V3K_QUAL_NAME;
    Comp *dc;
    if (c == 'D' && (v3_peek_next(st) == 'T' || v3_peek_next(st) == 't')) {
      dc = v3_type(st);
    } else if (c == 'D' || v3_is_digit(c) || v3_is_lower(c) || c == 'C' || c == 'U' || c == 'L') {
      dc = v3_unqualified_name(st);
    } else if (c == 'S') {
      dc = v3_substitution(st, true);
    } else if (c == 'I') {
      if (ret == nullptr) return nullptr;
      combine = V3K_TEMPLATE;
      dc = v3_template_args(st);
    } else if (c == 'T') {
      dc = v3_template_param(st);
    } else if (c == 'M') {
      // The scope of a lambda's initializer adds nothing to the name.
      if (ret == nullptr) return nullptr;
      v3_advance(st, 1);
      continue;
    } else {
      return nullptr;
    }
    if (dc == nullptr) return nullptr;
    ret = ret == nullptr ? dc : v3_make_comp(st, combine, ret, dc);
    if (ret == nullptr) return nullptr;
    // A prefix just read through 'S' is not added again, for it already has its number or is a
    // standard abbreviation.
    if (c != 'S' && v3_peek(st) != 'E' && !v3_add_substitution(st, ret)) return nullptr;
  }
}

Comp *nested_name(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'N')) return nullptr;
  Comp *ret = nullptr;
  Comp **pret = member_qualifiers(st, &ret);
  if (pret == nullptr) return nullptr;
  Comp *ref_qualifier = nullptr;
  char c = v3_peek(st);
  if (c == 'R' || c == 'O') {
    v3_advance(st, 1);
    ref_qualifier = v3_make_comp(st, c == 'R' ? V3K_REF_THIS : V3K_RVALUE_REF_THIS, nullptr, nullptr);
    if (ref_qualifier == nullptr) return nullptr;
  }
  *pret = prefix(st);
  if (*pret == nullptr) return nullptr;
  // The ref-qualifier comes after the cv-qualifiers in the text but ends up outside them:
  // "NKR1A1fE" gives REF_THIS(CONST_THIS(A::f)). v3_type keeps the same order for function types.
  if (ref_qualifier != nullptr) {
    ref_qualifier->u.pair.left = ret;
    ret = ref_qualifier;
  }
  return v3_check_char(st, 'E') ? ret : nullptr;
}

Comp *local_name(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'Z')) return nullptr;
  Comp *function = v3_encoding(st, false);
  if (function == nullptr || !v3_check_char(st, 'E')) return nullptr;
  if (v3_peek(st) == 's') {
    v3_advance(st, 1);
    if (!discriminator(st)) return nullptr;
    static constexpr char kStringLiteral[] = "string literal";
    return v3_make_comp(st, V3K_LOCAL_NAME, function,
                        v3_make_name(st, kStringLiteral, sizeof kStringLiteral - 1));
  }
  int default_arg = -1;
  if (v3_peek(st) == 'd') {
    v3_advance(st, 1);
    default_arg = v3_compact_number(st);
    if (default_arg < 0) return nullptr;
  }
  Comp *name = v3_name(st);
  if (name == nullptr) return nullptr;
  // Lambdas and unnamed types carry their own number, which already tells them apart, so no
  // discriminator is read after them.
  if (name->kind != V3K_LAMBDA && name->kind != V3K_UNNAMED_TYPE && !discriminator(st)) return nullptr;
  if (default_arg >= 0) name = v3_make_numbered(st, V3K_DEFAULT_ARG, name, default_arg);
  return v3_make_comp(st, V3K_LOCAL_NAME, function, name);
}

}  // namespace

demangle_v3_component *v3_mangled_name(demangle_v3_parse *st, bool top_level) {
  // The leading '_' is consumed when present but required only at top level; inside a literal,
  // both "L_Z" and "LZ" lead on to the encoding.
  if (!v3_check_char(st, '_') && top_level) return nullptr;
  if (!v3_check_char(st, 'Z')) return nullptr;
  Comp *p = v3_encoding(st, top_level);
  if (top_level && (st->options & DEMANGLE_OPT_PARAMS) != 0) {
    // Each pass wraps p in one more CLONE. The condition ensures that clone_suffix consumes at
    // least two characters, so the loop ends.
    while (p != nullptr && v3_peek(st) == '.' &&
           (v3_is_lower(v3_peek_next(st)) || v3_peek_next(st) == '_' || v3_is_digit(v3_peek_next(st))))
      p = clone_suffix(st, p);
  }
  return p;
}

demangle_v3_component *v3_encoding(demangle_v3_parse *st, bool top_level) {
  v3_nesting nest(st);
  if (nest.too_deep()) return nullptr;
  char c = v3_peek(st);
  if (c == 'G' || c == 'T') return special_name(st);
  Comp *dc = v3_name(st);
  if (dc != nullptr && top_level && (st->options & DEMANGLE_OPT_PARAMS) == 0) {
    // Without parameters the function's qualifiers are not printed either.
    while (dc->kind >= V3K_RESTRICT_THIS && dc->kind <= V3K_RVALUE_REF_THIS) {
      dc = v3_left(dc);
      if (dc == nullptr) return nullptr;
    }
    if (dc->kind == V3K_LOCAL_NAME) {
      Comp *entity = v3_right(dc);
      while (entity != nullptr && v3_is_function_qualifier(entity->kind)) entity = v3_left(entity);
      if (entity == nullptr) return nullptr;
      dc->u.pair.right = entity;
    }
    return dc;
  }
  c = v3_peek(st);
  // Nothing after the name, or the 'E' of an enclosing production, means a variable or other
  // object, so no function type is read.
  if (dc == nullptr || c == '\0' || c == 'E') return dc;
  return v3_make_comp(st, V3K_TYPED_NAME, dc, v3_bare_function_type(st, has_return_type(dc)));
}

demangle_v3_component *v3_name(demangle_v3_parse *st) {
  v3_nesting nest(st);
  if (nest.too_deep()) return nullptr;
  Comp *dc;
  switch (v3_peek(st)) {
    case 'N':
      return nested_name(st);
    case 'Z':
      return local_name(st);
    case 'U':
      return v3_unqualified_name(st);
    case 'S':
      // After "St" the qualified name is new and has to be numbered before its arguments, so it
      // goes through with_template_args. Other substitutions stand for something already numbered
      // or abbreviated and take their arguments directly; adding them again would shift later
      // references.
      if (v3_peek_next(st) == 't') {
        v3_advance(st, 2);
        static constexpr char kStd[] = "std";
        return with_template_args(
            st, v3_make_comp(st, V3K_QUAL_NAME, v3_make_name(st, kStd, 3), v3_unqualified_name(st)));
      }
      dc = v3_substitution(st, false);
      if (dc != nullptr && v3_peek(st) == 'I') dc = v3_make_comp(st, V3K_TEMPLATE, dc, v3_template_args(st));
      return dc;
    default:
      return with_template_args(st, v3_unqualified_name(st));
  }
}

demangle_v3_component *v3_unqualified_name(demangle_v3_parse *st) {
  char c = v3_peek(st);
  Comp *ret;
  if (v3_is_digit(c)) {
    ret = v3_source_name(st);
  } else if (v3_is_lower(c)) {
    if (c == 'o' && v3_peek_next(st) == 'n') v3_advance(st, 2);
    ret = v3_operator_name(st);
    if (v3_is_operator(ret, "li")) ret = v3_make_comp(st, V3K_UNARY, ret, v3_source_name(st));
  } else if (c == 'C' || c == 'D') {
    ret = ctor_dtor_name(st);
  } else if (c == 'L') {
    v3_advance(st, 1);
    ret = v3_source_name(st);
    if (ret == nullptr || !discriminator(st)) return nullptr;
  } else if (c == 'U') {
    ret = unnamed_type_or_lambda(st);
  } else {
    return nullptr;
  }
  if (ret != nullptr && v3_peek(st) == 'B') ret = abi_tags(st, ret);
  return ret;
}

demangle_v3_component *v3_source_name(demangle_v3_parse *st) {
  int length = 0;
  if (!v3_number(st, &length) || length <= 0) return nullptr;
  Comp *ret = identifier(st, length);
  st->last_name = ret;
  return ret;
}

demangle_v3_component *v3_operator_name(demangle_v3_parse *st) {
  char c1 = v3_next_char(st);
  char c2 = v3_next_char(st);
  if (c1 == '\0' || c2 == '\0') return nullptr;
  if (c1 == 'v' && v3_is_digit(c2)) return v3_make_ext_operator(st, c2 - '0', v3_source_name(st));
  if (c1 == 'c' && c2 == 'v') {
    int was_conversion = st->in_conversion;
    // The same "cv" is a cast inside an expression and a conversion operator in a name. The flag
    // is set before the type is read because v3_type consults it to decide who owns template
    // arguments. The old value is restored only after kind has been chosen from the flag.
    st->in_conversion = !st->in_expression;
    Comp *type = v3_type(st);
    V3Kind kind = st->in_conversion ? V3K_CONVERSION : V3K_CAST;
    st->in_conversion = was_conversion;
    return v3_make_comp(st, kind, type, nullptr);
  }
  return v3_make_operator(st, demangle_v3_find_operator(c1, c2));
}

demangle_v3_component *v3_substitution(demangle_v3_parse *st, bool prefix) {
  if (!v3_check_char(st, 'S')) return nullptr;
  char c = v3_next_char(st);
  if (c == '_' || v3_is_digit(c) || v3_is_upper(c)) {
    // The number is in base 36, with the empty one first: "S_" is entry 0, "S0_" is 1, "SA_" is 11
    // and "S10_" is 37, that is 1 * 36 + 0, plus one. Hence the increment only when digits were
    // read.
    int id = 0;
    if (c != '_') {
      do {
        int digit;
        if (v3_is_digit(c))
          digit = c - '0';
        else if (v3_is_upper(c))
          digit = c - 'A' + 10;
        else
          return nullptr;
        if (id > (INT32_MAX - digit) / 36) return nullptr;
        id = id * 36 + digit;
        c = v3_next_char(st);
      } while (c != '_');
      ++id;
    }
    if (id >= st->next_sub) return nullptr;
    return st->subs[id];
  }
  bool verbose = (st->options & DEMANGLE_OPT_VERBOSE) != 0;
  if (!verbose && prefix) {
    char next = v3_peek(st);
    // Before a constructor or destructor the full text is used, so that the class is spelled out
    // next to the constructor's name.
    if (next == 'C' || next == 'D') verbose = true;
  }
  for (const demangle_v3_std_subst &row : demangle_v3_std_subst_table) {
    if (row.code != c) continue;
    if (row.last_name != nullptr)
      st->last_name = v3_make_std_text(st, row.last_name, static_cast<int>(std::strlen(row.last_name)));
    const char *text = verbose ? row.full_text : row.short_text;
    Comp *dc = v3_make_std_text(st, text, static_cast<int>(std::strlen(text)));
    if (dc != nullptr && v3_peek(st) == 'B') {
      dc = abi_tags(st, dc);
      v3_add_substitution(st, dc);  // kept even when the array is full
    }
    return dc;
  }
  return nullptr;
}

demangle_v3_component *v3_template_param(demangle_v3_parse *st) {
  if (!v3_check_char(st, 'T')) return nullptr;
  int param = v3_compact_number(st);
  if (param < 0) return nullptr;
  return v3_make_number_kind(st, V3K_TEMPLATE_PARAM, param);
}
