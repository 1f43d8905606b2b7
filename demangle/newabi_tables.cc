// The constant tables of the current-ABI demangler: operators, builtin types
// and the standard abbreviations.

#include "demangle/newabi_components.h"


// Holds the fixed data that maps short mangled codes to printed text, with one lookup, a bisection
// over the operator table. The other two tables are plain arrays without a search here. The row
// macros take text lengths from sizeof less one, dropping the terminating null, so they work on
// string literals only and not on pointers. Array sizes come from shared constants: a surplus row
// does not compile, while a missing one leaves a zeroed row at the end, which breaks the operator
// table's order.
#define V3_OP(code, text, operands) {code, text, sizeof(text) - 1, operands}

// Sorted by code in byte order (upper-case before lower-case) for bisection.
const demangle_v3_operator_info demangle_v3_operator_table[kV3OperatorCount] = {
    V3_OP("aN", "&=", 2),         V3_OP("aS", "=", 2),
    V3_OP("aa", "&&", 2),         V3_OP("ad", "&", 1),
    V3_OP("an", "&", 2),          V3_OP("at", "alignof ", 1),
    V3_OP("az", "alignof ", 1),   V3_OP("cc", "const_cast", 2),
    V3_OP("cl", "()", 2),         V3_OP("cm", ",", 2),
    V3_OP("co", "~", 1),          V3_OP("dV", "/=", 2),
    V3_OP("da", "delete[] ", 1),  V3_OP("dc", "dynamic_cast", 2),
    V3_OP("de", "*", 1),          V3_OP("dl", "delete ", 1),
    V3_OP("ds", ".*", 2),         V3_OP("dt", ".", 2),
    V3_OP("dv", "/", 2),          V3_OP("eO", "^=", 2),
    V3_OP("eo", "^", 2),          V3_OP("eq", "==", 2),
    V3_OP("fL", "...", 3),        V3_OP("fR", "...", 3),
    V3_OP("fl", "...", 2),        V3_OP("fr", "...", 2),
    V3_OP("ge", ">=", 2),         V3_OP("gs", "::", 1),
    V3_OP("gt", ">", 2),          V3_OP("ix", "[]", 2),
    V3_OP("lS", "<<=", 2),        V3_OP("le", "<=", 2),
    V3_OP("li", "operator\"\" ", 1), V3_OP("ls", "<<", 2),
    V3_OP("lt", "<", 2),          V3_OP("mI", "-=", 2),
    V3_OP("mL", "*=", 2),         V3_OP("mi", "-", 2),
    V3_OP("ml", "*", 2),          V3_OP("mm", "--", 1),
    V3_OP("na", "new[]", 3),      V3_OP("ne", "!=", 2),
    V3_OP("ng", "-", 1),          V3_OP("nt", "!", 1),
    V3_OP("nw", "new", 3),        V3_OP("oR", "|=", 2),
    V3_OP("oo", "||", 2),         V3_OP("or", "|", 2),
    V3_OP("pL", "+=", 2),         V3_OP("pl", "+", 2),
    V3_OP("pm", "->*", 2),        V3_OP("pp", "++", 1),
    V3_OP("ps", "+", 1),          V3_OP("pt", "->", 2),
    V3_OP("qu", "?", 3),          V3_OP("rM", "%=", 2),
    V3_OP("rS", ">>=", 2),        V3_OP("rc", "reinterpret_cast", 2),
    V3_OP("rm", "%", 2),          V3_OP("rs", ">>", 2),
    V3_OP("sP", "sizeof...", 1),  V3_OP("sZ", "sizeof...", 1),
    V3_OP("sc", "static_cast", 2), V3_OP("st", "sizeof ", 1),
    V3_OP("sz", "sizeof ", 1),    V3_OP("tr", "throw", 0),
    V3_OP("tw", "throw ", 1),
};

#undef V3_OP

// Stores the C++ spelling and the Java spelling with a length for both, since they can differ, as
// with "bool" and "boolean".
#define V3_BT(name, java, print) {name, sizeof(name) - 1, java, sizeof(java) - 1, print}
// An empty row for a letter that names no builtin type; its name is null, so a reader of the table
// has to check before using it.
#define V3_BT_NONE {nullptr, 0, nullptr, 0, V3P_DEFAULT}

// Position carries the meaning: the first 26 rows follow the one-letter builtin codes of the
// Itanium C++ ABI from a to z, so 'v' is row 21, "void". Dropping a placeholder or inserting a row
// among them would shift every later letter. The rows after "..." are types without a one-letter
// code.
const demangle_v3_builtin_info demangle_v3_builtin_type_table[kV3BuiltinCount] = {
    V3_BT("signed char", "signed char", V3P_DEFAULT),
    V3_BT("bool", "boolean", V3P_BOOL),
    V3_BT("char", "byte", V3P_DEFAULT),
    V3_BT("double", "double", V3P_FLOAT),
    V3_BT("long double", "long double", V3P_FLOAT),
    V3_BT("float", "float", V3P_FLOAT),
    V3_BT("__float128", "__float128", V3P_FLOAT),
    V3_BT("unsigned char", "unsigned char", V3P_DEFAULT),
    V3_BT("int", "int", V3P_INT),
    V3_BT("unsigned int", "unsigned", V3P_UNSIGNED),
    V3_BT_NONE,
    V3_BT("long", "long", V3P_LONG),
    V3_BT("unsigned long", "unsigned long", V3P_UNSIGNED_LONG),
    V3_BT("__int128", "__int128", V3P_DEFAULT),
    V3_BT("unsigned __int128", "unsigned __int128", V3P_DEFAULT),
    V3_BT_NONE,
    V3_BT_NONE,
    V3_BT_NONE,
    V3_BT("short", "short", V3P_DEFAULT),
    V3_BT("unsigned short", "unsigned short", V3P_DEFAULT),
    V3_BT_NONE,
    V3_BT("void", "void", V3P_VOID),
    V3_BT("wchar_t", "char", V3P_DEFAULT),
    V3_BT("long long", "long", V3P_LONG_LONG),
    V3_BT("unsigned long long", "unsigned long long", V3P_UNSIGNED_LONG_LONG),
    V3_BT("...", "...", V3P_DEFAULT),
    V3_BT("decimal32", "decimal32", V3P_DEFAULT),
    V3_BT("decimal64", "decimal64", V3P_DEFAULT),
    V3_BT("decimal128", "decimal128", V3P_DEFAULT),
    V3_BT("half", "half", V3P_FLOAT),
    V3_BT("char16_t", "char16_t", V3P_DEFAULT),
    V3_BT("char32_t", "char32_t", V3P_DEFAULT),
    V3_BT("decltype(nullptr)", "decltype(nullptr)", V3P_DEFAULT),
};

#undef V3_BT
#undef V3_BT_NONE

// A row has the letter after 'S', the short spelling, the full expansion and the bare class name.
// The last is "basic_string" even for std::string, which is a typedef of that template, and null
// for 't', which is a namespace and not a class.
const demangle_v3_std_subst demangle_v3_std_subst_table[kV3StdSubstCount] = {
    {'t', "std", "std", nullptr},
    {'a', "std::allocator", "std::allocator", "allocator"},
    {'b', "std::basic_string", "std::basic_string", "basic_string"},
    {'s', "std::string", "std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "basic_string"},
    {'i', "std::istream", "std::basic_istream<char, std::char_traits<char> >", "basic_istream"},
    {'o', "std::ostream", "std::basic_ostream<char, std::char_traits<char> >", "basic_ostream"},
    {'d', "std::iostream", "std::basic_iostream<char, std::char_traits<char> >", "basic_iostream"},
};

// Finds the row for a two-letter code, or null if there is none. The result points into the
// constant table, so the caller must not free it.
const demangle_v3_operator_info *demangle_v3_find_operator(char c1, char c2) {
  int low = 0;
  int high = kV3OperatorCount;
  // The candidates are the rows from low up to but not including high; the range shrinks on each
  // miss, so the loop ends.
  while (low < high) {
    int mid = low + (high - low) / 2;
    const demangle_v3_operator_info *row = &demangle_v3_operator_table[mid];
    // The second letter counts only when the first ones agree. Comparing as unsigned char keeps
    // the table's byte order even where char is signed. Looking for "pl" at the row "pL" gives 108
    // - 76 = 32, so the search goes on in the upper half.
    int order = c1 != row->code[0] ? static_cast<unsigned char>(c1) - static_cast<unsigned char>(row->code[0])
                                   : static_cast<unsigned char>(c2) - static_cast<unsigned char>(row->code[1]);
    if (order == 0) return row;
    if (order < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return nullptr;
}
