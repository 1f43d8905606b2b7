// Making components and substitutions, reading numbers, and the parse state.

#include <climits>
#include <new>

#include "demangle/newabi_parse.h"
#include "support/chars.h"

// Supplies the parser with tree components, substitution slots and numbers, all kept in or read
// through one demangle_v3_parse. A demangle_v3_workspace allocates the arrays,
// demangle_v3_setup_parse attaches them to the text, and only then can the v3_make functions hand
// out components in order. Those return null when the array is used up or a needed operand is
// missing, so a failure deep in a parse travels up through the enclosing calls. The
// demangle_v3_make functions instead fill a record the caller already has and answer 1 or 0.
bool v3_is_digit(char c) { return (char_class_table[static_cast<unsigned char>(c)] & CHAR_DIGIT) != 0; }
// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool v3_is_lower(char c) { return (char_class_table[static_cast<unsigned char>(c)] & CHAR_LOWER) != 0; }
bool v3_is_upper(char c) { return (char_class_table[static_cast<unsigned char>(c)] & CHAR_UPPER) != 0; }

// The nothrow forms leave a null pointer when memory runs out, so ok() has to be checked before
// the arrays are used. The extra element keeps both arrays non-empty for an empty name.
demangle_v3_workspace::demangle_v3_workspace(std::size_t length)
    : comps_(new (std::nothrow) demangle_v3_component[2 * length + 1]),
      subs_(new (std::nothrow) demangle_v3_component *[length + 1]) {}

// The components live in these arrays, so a tree must be printed or examined before its workspace
// goes out of scope.
demangle_v3_workspace::~demangle_v3_workspace() {
  delete[] comps_;
  delete[] subs_;
}

void demangle_v3_setup_parse(const char *text, std::int32_t options, std::size_t length,
                             demangle_v3_component *comps, demangle_v3_component **subs,
                             demangle_v3_parse *st) {
  *st = demangle_v3_parse{};
  // The text is borrowed, not copied; name components can point into it, so it must outlive the
  // tree.
  st->start = text;
  st->end = text + length;
  st->options = options;
  st->cursor = text;
  st->comps = comps;
  // The limits are ints, so the length is compared before doubling to avoid overflow. A 10-byte
  // name allows 20 components and 10 substitutions.
  st->num_comps = length > INT_MAX / 2 ? INT_MAX : static_cast<int>(2 * length);
  st->subs = subs;
  st->num_subs = length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

namespace {

// Gives a component its kind, not yet being printed or counted.
void start_comp(demangle_v3_component *p, V3Kind kind) {
  p->kind = kind;
  p->printing = 0;
  p->counted = 0;
}

demangle_v3_component *next_comp(demangle_v3_parse *st, V3Kind kind) {
  // Slots are not given back: a component whose contents are later rejected still uses up its
  // place.
  if (st->next_comp >= st->num_comps) return nullptr;
  demangle_v3_component *p = &st->comps[st->next_comp++];
  // The array starts uninitialised, so the common fields are set here and the union is left for
  // the caller to fill.
  start_comp(p, kind);
  return p;
}

}  // namespace

demangle_v3_component *v3_make_comp(demangle_v3_parse *st, V3Kind kind, demangle_v3_component *left,
                                    demangle_v3_component *right) {
  // Operands are checked before a slot is taken. This lets a caller pass the result of another
  // parse step unchecked, since a null in a required place makes this call return null too. An
  // operand that is not required is stored as it came, null included.
  switch (kind) {
    // Both operands required.
    case V3K_QUAL_NAME: case V3K_LOCAL_NAME: case V3K_TYPED_NAME: case V3K_TEMPLATE:
    case V3K_CONSTRUCTION_VTABLE: case V3K_VENDOR_QUAL: case V3K_MEMBER_POINTER: case V3K_VECTOR:
    case V3K_UNARY: case V3K_BINARY: case V3K_BINARY_ARGS: case V3K_TRINARY: case V3K_TRINARY_ARG1:
    case V3K_LITERAL: case V3K_LITERAL_NEG: case V3K_COMPOUND_NAME: case V3K_ABI_TAG: case V3K_CLONE:
      if (left == nullptr || right == nullptr) return nullptr;
      break;
    // Left operand required.
    case V3K_VTABLE: case V3K_VTT: case V3K_TYPEINFO: case V3K_TYPEINFO_NAME: case V3K_TYPEINFO_FN:
    case V3K_THUNK: case V3K_VIRTUAL_THUNK: case V3K_COVARIANT_THUNK: case V3K_JAVA_CLASS:
    case V3K_GUARD: case V3K_TLS_INIT: case V3K_TLS_WRAPPER: case V3K_REFTEMP: case V3K_HIDDEN_ALIAS:
    case V3K_POINTER: case V3K_REFERENCE: case V3K_RVALUE_REFERENCE: case V3K_COMPLEX: case V3K_IMAGINARY:
    case V3K_VENDOR_TYPE: case V3K_CAST: case V3K_CONVERSION: case V3K_NULLARY: case V3K_TRINARY_ARG2:
    case V3K_JAVA_RESOURCE: case V3K_DECLTYPE: case V3K_GLOBAL_CTORS: case V3K_GLOBAL_DTORS:
    case V3K_TRANSACTION_CLONE: case V3K_NONTRANSACTION_CLONE: case V3K_PACK_EXPANSION:
      if (left == nullptr) return nullptr;
      break;
    // Right operand required.
    case V3K_ARRAY_TYPE: case V3K_BRACED_INIT:
      if (right == nullptr) return nullptr;
      break;
    // No requirement.
    case V3K_RESTRICT: case V3K_VOLATILE: case V3K_CONST: case V3K_RESTRICT_THIS: case V3K_VOLATILE_THIS:
    case V3K_CONST_THIS: case V3K_REF_THIS: case V3K_RVALUE_REF_THIS: case V3K_FUNCTION_TYPE:
    case V3K_ARG_LIST: case V3K_TEMPLATE_ARG_LIST: case V3K_TRANSACTION_SAFE: case V3K_NOEXCEPT:
    case V3K_THROW_SPEC:
      break;
    // Kinds made only by their own constructors.
    default:
      // These kinds keep something other than a left and right pair in the union, so storing a
      // pair would be misread later.
      return nullptr;
  }
  demangle_v3_component *p = next_comp(st, kind);
  if (p != nullptr) {
    p->u.pair.left = left;
    p->u.pair.right = right;
  }
  return p;
}

int demangle_v3_make_name(demangle_v3_component *p, const char *text, int length) {
  // An empty name is refused here, which also makes v3_make_name return null for a zero length.
  if (p == nullptr || text == nullptr || length <= 0) return 0;
  start_comp(p, V3K_NAME);
  p->u.name.text = text;
  p->u.name.length = length;
  return 1;
}

int demangle_v3_make_ext_operator(demangle_v3_component *p, int operands, demangle_v3_component *name) {
  if (p == nullptr || operands < 0 || name == nullptr) return 0;
  start_comp(p, V3K_EXT_OPERATOR);
  p->u.ext_operator.operands = operands;
  p->u.ext_operator.name = name;
  return 1;
}

namespace {

int fill_xtor(demangle_v3_component *p, V3Kind kind, int xtor_kind, demangle_v3_component *name) {
  // Everything is checked before the first write, so a rejected record keeps its old contents.
  if (p == nullptr || name == nullptr || xtor_kind < 1 || xtor_kind > 5) return 0;
  start_comp(p, kind);
  p->u.xtor.kind = xtor_kind;
  p->u.xtor.name = name;
  return 1;
}

}  // namespace

int demangle_v3_make_ctor(demangle_v3_component *p, int kind, demangle_v3_component *name) {
  return fill_xtor(p, V3K_CTOR, kind, name);
}

int demangle_v3_make_dtor(demangle_v3_component *p, int kind, demangle_v3_component *name) {
  return fill_xtor(p, V3K_DTOR, kind, name);
}

demangle_v3_component *v3_make_name(demangle_v3_parse *st, const char *text, int length) {
  demangle_v3_component *p = next_comp(st, V3K_NAME);
  return p != nullptr && demangle_v3_make_name(p, text, length) ? p : nullptr;
}

demangle_v3_component *v3_make_std_text(demangle_v3_parse *st, const char *text, int length) {
  demangle_v3_component *p = next_comp(st, V3K_STD_TEXT);
  // Unlike v3_make_name, this does not check the text or its length.
  if (p != nullptr) {
    p->u.name.text = text;
    p->u.name.length = length;
  }
  return p;
}

demangle_v3_component *v3_make_builtin(demangle_v3_parse *st, const demangle_v3_builtin_info *row) {
  // The component keeps a pointer to the table row, and a row without a name would leave nothing
  // to print.
  if (row == nullptr || row->name == nullptr) return nullptr;
  demangle_v3_component *p = next_comp(st, V3K_BUILTIN);
  if (p != nullptr) p->u.builtin = row;
  return p;
}

demangle_v3_component *v3_make_operator(demangle_v3_parse *st, const demangle_v3_operator_info *row) {
  if (row == nullptr) return nullptr;
  demangle_v3_component *p = next_comp(st, V3K_OPERATOR);
  if (p != nullptr) p->u.op = row;
  return p;
}

demangle_v3_component *v3_make_ext_operator(demangle_v3_parse *st, int operands, demangle_v3_component *name) {
  demangle_v3_component *p = next_comp(st, V3K_EXT_OPERATOR);
  return p != nullptr && demangle_v3_make_ext_operator(p, operands, name) ? p : nullptr;
}

demangle_v3_component *v3_make_ctor(demangle_v3_parse *st, int kind, demangle_v3_component *name) {
  demangle_v3_component *p = next_comp(st, V3K_CTOR);
  return p != nullptr && demangle_v3_make_ctor(p, kind, name) ? p : nullptr;
}

demangle_v3_component *v3_make_dtor(demangle_v3_parse *st, int kind, demangle_v3_component *name) {
  demangle_v3_component *p = next_comp(st, V3K_DTOR);
  return p != nullptr && demangle_v3_make_dtor(p, kind, name) ? p : nullptr;
}

demangle_v3_component *v3_make_number_kind(demangle_v3_parse *st, V3Kind kind, int number) {
  demangle_v3_component *p = next_comp(st, kind);
  if (p != nullptr) {
    // The kind decides which union member is written, and readers must pick the same one.
    if (kind == V3K_CHARACTER)
      p->u.character = number;
    else
      p->u.number = number;
  }
  return p;
}

demangle_v3_component *v3_make_numbered(demangle_v3_parse *st, V3Kind kind, demangle_v3_component *sub,
                                        int number) {
  // Only V3K_DEFAULT_ARG insists on a sub-component; other kinds may carry a null one.
  if (sub == nullptr && kind == V3K_DEFAULT_ARG) return nullptr;
  demangle_v3_component *p = next_comp(st, kind);
  if (p != nullptr) {
    p->u.numbered.sub = sub;
    p->u.numbered.number = number;
  }
  return p;
}

demangle_v3_component *v3_make_fixed_point(demangle_v3_parse *st, demangle_v3_component *length, bool accum,
                                           bool sat) {
  if (length == nullptr) return nullptr;
  demangle_v3_component *p = next_comp(st, V3K_FIXED_POINT);
  if (p != nullptr) {
    p->u.fixed.length = length;
    p->u.fixed.accum = accum ? 1 : 0;
    p->u.fixed.sat = sat ? 1 : 0;
  }
  return p;
}

// Stores a pointer to an existing component, in order of arrival, so the position in the table is
// what identifies an entry. Rejecting null lets a caller add the result of a parse step without
// testing it first.
bool v3_add_substitution(demangle_v3_parse *st, demangle_v3_component *dc) {
  if (dc == nullptr || st->next_sub >= st->num_subs) return false;
  st->subs[st->next_sub++] = dc;
  return true;
}

// Reads an optional 'n' for minus, then decimal digits. With no digits it still succeeds and gives
// 0, so a caller that needs a digit must check for one itself. On overflow it returns false and
// leaves *value unwritten.
bool v3_number(demangle_v3_parse *st, int *value) {
  bool negative = false;
  if (v3_peek(st) == 'n') {
    negative = true;
    v3_advance(st, 1);
  }
  int n = 0;
  while (v3_is_digit(v3_peek(st))) {
    int digit = v3_peek(st) - '0';
    // Tests before multiplying, since signed overflow is undefined. With a 32-bit int, 214748364
    // followed by 7 just fits, while followed by 8 it is refused.
    if (n > (INT_MAX - digit) / 10) return false;
    n = n * 10 + digit;
    v3_advance(st, 1);
  }
  *value = negative ? -n : n;
  return true;
}

// A lone "_" means 0 and a number means one more than its value, so "0_" gives 1 and "5_" gives 6.
// Results are never negative, which leaves -1 free to signal failure.
int v3_compact_number(demangle_v3_parse *st) {
  int num = 0;
  if (v3_peek(st) == 'n') return -1;
  if (v3_peek(st) != '_') {
    // INT_MAX is refused because the increment below would overflow.
    if (!v3_number(st, &num) || num == INT_MAX) return -1;
    ++num;
  }
  if (!v3_check_char(st, '_')) return -1;
  return num;
}
