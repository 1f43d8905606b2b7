// The component tree shared by the current-ABI parser and printer: the 80
// component kinds, the component record, the constant tables the components
// point into, and the parse state that owns every component of one call.
#pragma once

#include <cstdint>

enum V3Kind : std::int32_t {
  V3K_NAME, V3K_QUAL_NAME, V3K_LOCAL_NAME, V3K_TYPED_NAME, V3K_TEMPLATE,
  V3K_TEMPLATE_PARAM, V3K_FUNCTION_PARAM, V3K_CTOR, V3K_DTOR, V3K_VTABLE,
  V3K_VTT, V3K_CONSTRUCTION_VTABLE, V3K_TYPEINFO, V3K_TYPEINFO_NAME, V3K_TYPEINFO_FN,
  V3K_THUNK, V3K_VIRTUAL_THUNK, V3K_COVARIANT_THUNK, V3K_JAVA_CLASS, V3K_GUARD,
  V3K_TLS_INIT, V3K_TLS_WRAPPER, V3K_REFTEMP, V3K_HIDDEN_ALIAS, V3K_STD_TEXT,
  V3K_RESTRICT, V3K_VOLATILE, V3K_CONST, V3K_RESTRICT_THIS, V3K_VOLATILE_THIS,
  V3K_CONST_THIS, V3K_REF_THIS, V3K_RVALUE_REF_THIS, V3K_VENDOR_QUAL, V3K_POINTER,
  V3K_REFERENCE, V3K_RVALUE_REFERENCE, V3K_COMPLEX, V3K_IMAGINARY, V3K_BUILTIN,
  V3K_VENDOR_TYPE, V3K_FUNCTION_TYPE, V3K_ARRAY_TYPE, V3K_MEMBER_POINTER, V3K_FIXED_POINT,
  V3K_VECTOR, V3K_ARG_LIST, V3K_TEMPLATE_ARG_LIST, V3K_BRACED_INIT, V3K_OPERATOR,
  V3K_EXT_OPERATOR, V3K_CAST, V3K_CONVERSION, V3K_NULLARY, V3K_UNARY,
  V3K_BINARY, V3K_BINARY_ARGS, V3K_TRINARY, V3K_TRINARY_ARG1, V3K_TRINARY_ARG2,
  V3K_LITERAL, V3K_LITERAL_NEG, V3K_JAVA_RESOURCE, V3K_COMPOUND_NAME, V3K_CHARACTER,
  V3K_NUMBER, V3K_DECLTYPE, V3K_GLOBAL_CTORS, V3K_GLOBAL_DTORS, V3K_LAMBDA,
  V3K_DEFAULT_ARG, V3K_UNNAMED_TYPE, V3K_TRANSACTION_CLONE, V3K_NONTRANSACTION_CLONE,
  V3K_PACK_EXPANSION, V3K_ABI_TAG, V3K_TRANSACTION_SAFE, V3K_CLONE, V3K_NOEXCEPT,
  V3K_THROW_SPEC,
};
inline constexpr int kV3KindCount = V3K_THROW_SPEC + 1;

// How a literal of a builtin type is printed; V3P_VOID also marks void.
enum V3PrintKind : std::int32_t {
  V3P_DEFAULT, V3P_INT, V3P_UNSIGNED, V3P_LONG, V3P_UNSIGNED_LONG,
  V3P_LONG_LONG, V3P_UNSIGNED_LONG_LONG, V3P_BOOL, V3P_FLOAT, V3P_VOID,
};

struct demangle_v3_operator_info {
  const char *code;  // two letters
  const char *text;
  int length;
  int operands;
};

struct demangle_v3_builtin_info {
  const char *name;  // null in the rows no code reaches
  int length;
  const char *java_name;
  int java_length;
  V3PrintKind print;
};

struct demangle_v3_std_subst {
  char code;
  const char *short_text;
  const char *full_text;
  const char *last_name;  // null: the abbreviation names no class
};

inline constexpr int kV3OperatorCount = 67;
inline constexpr int kV3BuiltinCount = 33;
inline constexpr int kV3StdSubstCount = 7;
// Rows 26-32 of the builtin table, reached by 'D' and a second letter.
inline constexpr int kV3BuiltinDecimal32 = 26;
inline constexpr int kV3BuiltinDecimal64 = 27;
inline constexpr int kV3BuiltinDecimal128 = 28;
inline constexpr int kV3BuiltinHalf = 29;
inline constexpr int kV3BuiltinChar16 = 30;
inline constexpr int kV3BuiltinChar32 = 31;
inline constexpr int kV3BuiltinNullptr = 32;

extern const demangle_v3_operator_info demangle_v3_operator_table[kV3OperatorCount];
extern const demangle_v3_builtin_info demangle_v3_builtin_type_table[kV3BuiltinCount];
extern const demangle_v3_std_subst demangle_v3_std_subst_table[kV3StdSubstCount];

// The operator row of a two-letter code, or null.
const demangle_v3_operator_info *demangle_v3_find_operator(char c1, char c2);

// Every constructor and fill operation clears the two printer fields; the
// record is otherwise trivial, so that the component array of a long name
// costs no more than the part of it that is used.
struct demangle_v3_component {
  V3Kind kind;
  // How many prints of this component are in progress: a tree that leads back
  // into a component being printed is caught here instead of recursing on.
  int printing;
  // Set while the printer counts its working space, so that a shared
  // component is counted once.
  int counted;
  union {
    struct {
      const char *text;
      int length;
    } name;  // V3K_NAME, V3K_STD_TEXT
    const demangle_v3_operator_info *op;
    const demangle_v3_builtin_info *builtin;
    struct {
      int operands;
      demangle_v3_component *name;
    } ext_operator;
    struct {
      int kind;  // 1..5
      demangle_v3_component *name;
    } xtor;  // V3K_CTOR, V3K_DTOR
    int number;  // template and function parameters, numbers, unnamed types
    int character;
    struct {
      demangle_v3_component *length;
      std::int16_t accum;
      std::int16_t sat;
    } fixed;
    struct {
      demangle_v3_component *sub;
      int number;
    } numbered;  // V3K_LAMBDA (parameter list), V3K_DEFAULT_ARG (entity)
    struct {
      demangle_v3_component *left;
      demangle_v3_component *right;
    } pair;
  } u;
};

inline demangle_v3_component *v3_left(const demangle_v3_component *c) { return c->u.pair.left; }
inline demangle_v3_component *v3_right(const demangle_v3_component *c) { return c->u.pair.right; }

// Kinds 28-32, 76, 78 and 79: the qualifiers that wrap a function.
constexpr bool v3_is_function_qualifier(int kind) {
  return (kind >= V3K_RESTRICT_THIS && kind <= V3K_RVALUE_REF_THIS) || kind == V3K_TRANSACTION_SAFE ||
         kind == V3K_NOEXCEPT || kind == V3K_THROW_SPEC;
}

// True for an operator component whose table code is the given two letters.
inline bool v3_is_operator(const demangle_v3_component *c, const char *code) {
  return c != nullptr && c->kind == V3K_OPERATOR && c->u.op->code[0] == code[0] && c->u.op->code[1] == code[1];
}

// Public fill operations over a caller's record: 1 on success, 0 when an
// argument is rejected.
int demangle_v3_make_name(demangle_v3_component *p, const char *text, int length);
int demangle_v3_make_ext_operator(demangle_v3_component *p, int operands, demangle_v3_component *name);
int demangle_v3_make_ctor(demangle_v3_component *p, int kind, demangle_v3_component *name);
int demangle_v3_make_dtor(demangle_v3_component *p, int kind, demangle_v3_component *name);
