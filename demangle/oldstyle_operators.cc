/*
 * Maps mangled operator codes to operator text and back through one constant table, which three
 * linear searches share. Two searches go from code to row, one by whole code and one by the start
 * of a longer text; the third goes from operator text to code. The first matching row wins, so
 * moving or inserting a row can change results. The searches hand out pointers or views into the
 * table itself, so the caller frees nothing.
 */
#include "demangle/oldstyle_operators.h"

#include "demangle/demangle.h"

namespace {
constexpr int A = DEMANGLE_OPT_ANSI;
}

// Searched in this order; earlier rows win.
const demangle_old_operator demangle_old_operator_table[kOldOperatorCount] = {
    {"nw", " new", A},          {"dl", " delete", A},       {"new", " new", 0},
    {"delete", " delete", 0},   {"vn", " new []", A},       {"vd", " delete []", A},
    {"as", "=", A},             {"ne", "!=", A},            {"eq", "==", A},
    {"ge", ">=", A},            {"gt", ">", A},             {"le", "<=", A},
    {"lt", "<", A},             {"plus", "+", 0},           {"pl", "+", A},
    {"apl", "+=", A},           {"minus", "-", 0},          {"mi", "-", A},
    {"ami", "-=", A},           {"mult", "*", 0},           {"ml", "*", A},
    {"amu", "*=", A},           {"aml", "*=", A},           {"convert", "+", 0},
    {"negate", "-", 0},         {"trunc_mod", "%", 0},      {"md", "%", A},
    {"amd", "%=", A},           {"trunc_div", "/", 0},      {"dv", "/", A},
    {"adv", "/=", A},           {"truth_andif", "&&", 0},   {"aa", "&&", A},
    {"truth_orif", "||", 0},    {"oo", "||", A},            {"truth_not", "!", 0},
    {"nt", "!", A},             {"postincrement", "++", 0}, {"pp", "++", A},
    {"postdecrement", "--", 0}, {"mm", "--", A},            {"bit_ior", "|", 0},
    {"or", "|", A},             {"aor", "|=", A},           {"bit_xor", "^", 0},
    {"er", "^", A},             {"aer", "^=", A},           {"bit_and", "&", 0},
    {"ad", "&", A},             {"aad", "&=", A},           {"bit_not", "~", 0},
    {"co", "~", A},             {"call", "()", 0},          {"cl", "()", A},
    {"alshift", "<<", 0},       {"ls", "<<", A},            {"als", "<<=", A},
    {"arshift", ">>", 0},       {"rs", ">>", A},            {"ars", ">>=", A},
    {"component", "->", 0},     {"pt", "->", A},            {"rf", "->", A},
    {"indirect", "*", 0},       {"method_call", "->()", 0}, {"addr", "&", 0},
    {"array", "[]", 0},         {"vc", "[]", A},            {"compound", ", ", 0},
    {"cm", ", ", A},            {"cond", "?:", 0},          {"cn", "?:", A},
    {"max", ">?", 0},           {"mx", ">?", A},            {"min", "<?", 0},
    {"mn", "<?", A},            {"nop", "", 0},             {"rm", "->*", A},
    {"sz", "sizeof ", A},
};

// Compares whole codes, so "ad" does not find the "aad" row; an unknown code gives null.
const demangle_old_operator *demangle_old_operator_by_code(std::string_view code) {
  for (const demangle_old_operator &row : demangle_old_operator_table)
    if (row.code == code) return &row;
  return nullptr;
}

// Takes the first fitting row, not the longest, so a longer code must stand before its own prefix:
// "alshift" precedes "als", and the text "alshift" therefore matches seven characters, not three.
const demangle_old_operator *demangle_old_operator_prefix_of(std::string_view text) {
  for (const demangle_old_operator &row : demangle_old_operator_table)
    if (text.substr(0, row.code.size()) == row.code) return &row;
  return nullptr;
}

// For "+" the result is "pl" with the ANSI bit set and "plus" without it. The text must match
// exactly, including the leading space of " new".
std::optional<std::string_view> demangle_old_operator_code(std::string_view text, std::int32_t options) {
  for (const demangle_old_operator &row : demangle_old_operator_table)
    if (row.text == text && row.flags == (options & DEMANGLE_OPT_ANSI)) return row.code;
  return std::nullopt;
}
