// Types of the old-style manglings: declarators (pointers, references,
// arrays, functions, pointers to members, qualifiers, back references), the
// fundamental types, class names and qualified names.

#include <cstdint>
#include <cstdio>
#include <string>

#include "demangle/oldstyle_grammar.h"
#include "support/chars.h"

namespace {

// Appends a word, after a space when the text is not empty.
void add_word(demangle_text &text, std::string_view word) {
  // The space goes between words only: "unsigned" and then "int" give "unsigned int".
  if (!text.empty()) demangle_text_append(text, " ");
  demangle_text_append(text, word);
}

// Arrays and functions of a pointer or reference declarator bind tighter:
// "(*)[10]", "(&)(int)".
void wrap_declarator(demangle_text &decl) {
  // Without the parentheses "*" and "[10]" would read as an array of pointers. A declarator that
  // starts otherwise is left alone.
  if (decl.first() == '*' || decl.first() == '&') {
    demangle_text_prepend(decl, "(");
    demangle_text_append(decl, ")");
  }
}

// 'M': a pointer to member function; the 'P' before it gave the "*".
bool member_pointer(demangle_work &work, demangle_cursor &cursor, demangle_text &decl) {
  // Builds the declarator from the inside out. For "PM1AF..." it arrives as "*", becomes "*)",
  // then "::*)", "A::*)" and "(A::*)", and the arguments go behind it. The return type is left for
  // demangle_old_type to read.
  cursor.skip();
  demangle_text_append(decl, ")");
  char c = cursor.peek();
  // For 'Q' the separator is left out here because demangle_old_qualified puts one before a result
  // that is not empty.
  if (c != 'Q') demangle_text_prepend(decl, demangle_old_scope(work));
  if (demangle_old_is_digit(c)) {
    int n = demangle_old_read_count(cursor);
    if (n < 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
    demangle_text_prepend_n(decl, cursor.p, static_cast<std::size_t>(n));
    cursor.skip(static_cast<std::size_t>(n));
  } else if (c == 'X' || c == 'Y' || c == 't') {
    demangle_text scope;
    bool ok = c == 't' ? demangle_old_template(work, cursor, scope, nullptr, true, true)
                       : demangle_old_type(work, cursor, scope) != DEMANGLE_KIND_FAILURE;
    if (!ok) return false;
    demangle_text_prepend_n(decl, scope.start, scope.length());
  } else if (c == 'Q') {
    if (!demangle_old_qualified(work, cursor, decl, false, false)) return false;
  } else {
    return false;
  }
  demangle_text_prepend(decl, "(");
  int qualifiers = 0;
  c = cursor.peek();
  if (c == 'C' || c == 'V' || c == 'u') {
    // The qualifier stands before 'F' in the input but prints after the arguments, so its bit is
    // held until they are done.
    qualifiers = demangle_old_qualifier_bit(c);
    cursor.skip();
  }
  if (cursor.peek() != 'F') return false;
  cursor.skip();
  // The '_' is required, since it separates the arguments from the return type that follows.
  if (!demangle_old_nested_arguments(work, cursor, decl) || cursor.peek() != '_') return false;
  cursor.skip();
  if (old_option(work, DEMANGLE_OPT_ANSI) && qualifiers != 0) {
    if (!decl.empty()) demangle_text_append(decl, " ");
    demangle_text_append(decl, demangle_old_qualifier_text(qualifiers));
  }
  return true;
}

// "int%u_t" of a hexadecimal width: two characters, or up to 36 between '_'s.
bool width_type(demangle_cursor &cursor, demangle_text &base) {
  // The digits are hexadecimal and the output decimal: "20" gives "int32_t" and "_40_" gives
  // "int64_t".
  std::string_view digits;
  if (cursor.peek() == '_') {
    cursor.skip();
    std::size_t n = 0;
    while (n < 36 && n < cursor.remaining() && cursor.p[n] != '_') ++n;
    // The scan also stops at 36 characters or at the end of the input, so the closing '_' has to
    // be confirmed.
    if (cursor.peek(n) != '_') return false;
    digits = cursor.rest().substr(0, n);
    cursor.skip(n + 1);
  } else {
    digits = cursor.rest().substr(0, 2);
    cursor.skip(digits.size());
  }
  std::uint64_t width = 0;
  for (char c : digits) {
    // Ends the number at the first character that is not a hexadecimal digit; the cursor has
    // already passed the whole field.
    if (!hex_is_digit(static_cast<unsigned char>(c))) break;
    width = width * 16 + hex_value(static_cast<unsigned char>(c));
    // Checking at each step keeps the 64-bit value from overflowing on a long field and makes the
    // cast to unsigned exact.
    if (width > 0xffffffffu) return false;
  }
  char word[32];
  int n = std::snprintf(word, sizeof word, "int%u_t", static_cast<unsigned>(width));
  add_word(base, std::string_view(word, static_cast<std::size_t>(n)));
  return true;
}

// The kind tells demangle_old_template_value how to read a value of this type, so 65 prints as a
// number after 'i' but as a quoted character after 'c'.
struct fundamental_row {
  char code;
  std::string_view text;
  demangle_type_kind kind;
};

constexpr fundamental_row kFundamentals[] = {
    {'v', "void", DEMANGLE_KIND_INTEGRAL},   {'x', "long long", DEMANGLE_KIND_INTEGRAL},
    {'l', "long", DEMANGLE_KIND_INTEGRAL},   {'i', "int", DEMANGLE_KIND_INTEGRAL},
    {'s', "short", DEMANGLE_KIND_INTEGRAL},  {'b', "bool", DEMANGLE_KIND_BOOL},
    {'c', "char", DEMANGLE_KIND_CHAR},       {'w', "wchar_t", DEMANGLE_KIND_CHAR},
    {'r', "long double", DEMANGLE_KIND_REAL}, {'d', "double", DEMANGLE_KIND_REAL},
    {'f', "float", DEMANGLE_KIND_REAL},
};

// Collects modifiers first, then a single base type. Qualifiers go to the front and sign words to
// the back, so "CUi" and "UCi" both give "const unsigned int".
int fundamental_type(demangle_work &work, demangle_cursor &cursor, demangle_text &base) {
  for (;;) {
    char c = cursor.peek();
    if (c == 'C' || c == 'V' || c == 'u') {
      if (old_option(work, DEMANGLE_OPT_ANSI)) {
        if (!base.empty()) demangle_text_prepend(base, " ");
        demangle_text_prepend(base, demangle_old_qualifier_of_code(c));
      }
    } else if (c == 'U') {
      add_word(base, "unsigned");
    } else if (c == 'S') {
      add_word(base, "signed");
    } else if (c == 'J') {
      add_word(base, "__complex");
    } else {
      break;
    }
    // Runs for qualifiers too when they are not printed; otherwise the loop would never advance.
    cursor.skip();
  }

  char c = cursor.peek();
  // Modifiers may stand alone: "U" at the end of the input prints "unsigned".
  if (cursor.at_end() || c == '_') return DEMANGLE_KIND_INTEGRAL;
  for (const fundamental_row &row : kFundamentals) {
    if (row.code == c) {
      cursor.skip();
      add_word(base, row.text);
      return row.kind;
    }
  }
  if (c == 'I') {
    cursor.skip();
    return width_type(cursor, base) ? DEMANGLE_KIND_INTEGRAL : DEMANGLE_KIND_FAILURE;
  }
  demangle_text name;
  if (demangle_old_is_digit(c)) {
    // The slot is taken before the name is read and filled afterwards, which fixes its number
    // ahead of slots that reading the name may take.
    int slot = demangle_old_new_b_slot(work);
    if (!demangle_old_class_name(work, cursor, name)) return DEMANGLE_KIND_FAILURE;
    demangle_old_set_b_slot(work, name.start, name.length(), slot);
  } else if (c == 't') {
    // No slot is handled here because the last argument makes demangle_old_template record the
    // name itself.
    if (!demangle_old_template(work, cursor, name, nullptr, true, true)) return DEMANGLE_KIND_FAILURE;
  } else {
    return DEMANGLE_KIND_FAILURE;
  }
  add_word(base, name.view());
  // A class name counts as integral, so a template value written after it is read as a number.
  return DEMANGLE_KIND_INTEGRAL;
}

// An entry of the K or B vector, charged against the call's budget.
bool append_remembered(demangle_work &work, const std::vector<std::string> &names, int index,
                       demangle_text &text) {
  // The negative result of a failed count is refused here, so callers can pass the count straight
  // in.
  if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return false;
  const std::string &name = names[static_cast<std::size_t>(index)];
  if (!demangle_old_charge(work, name.size() + 1)) return false;
  demangle_text_append(text, name);
  return true;
}

}  // namespace

// Collects declarators in decl and the type they apply to in base, then joins them. "PA10_i" makes
// decl "*", then "(*)" and "(*)[10]", reads "int" as the base and gives "int (*)[10]". Returns the
// kind, or the failure kind with an empty result.
int demangle_old_type(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  // Whatever the caller had in the text is lost, so callers with output to keep pass a separate
  // text.
  demangle_text_release(result);
  demangle_old_nesting nesting(work);
  if (nesting.too_deep() || demangle_old_exhausted(work)) return DEMANGLE_KIND_FAILURE;

  demangle_text base, decl;
  int kind = DEMANGLE_KIND_FAILURE;
  // The first kind set wins, so in "Pi" the pointer is kept and the later "int" does not replace
  // it.
  auto set_kind = [&](int declared) {
    if (kind == DEMANGLE_KIND_FAILURE) kind = declared;
  };
  // A back reference continues reading inside a copy of the remembered
  // characters; the caller's cursor stays after the reference.
  demangle_cursor *at = &cursor;
  // Owns the characters that the inside cursor reads, so it must live as long as that cursor.
  // Another 'T' met in the copy replaces both, and reading goes on in the new copy.
  std::string remembered;
  demangle_cursor inside;
  std::size_t active = 0;

  bool ok = true;
  for (bool declarators = true; ok && declarators;) {
    switch (at->peek()) {
      case 'P':
      case 'p':
        at->skip();
        // Java output shows no "*", but the kind is still set to pointer.
        if (!old_option(work, DEMANGLE_OPT_JAVA)) demangle_text_prepend(decl, "*");
        set_kind(DEMANGLE_KIND_POINTER);
        break;
      case 'R':
        at->skip();
        demangle_text_prepend(decl, "&");
        set_kind(DEMANGLE_KIND_REFERENCE);
        break;
      case 'O':
        at->skip();
        demangle_text_prepend(decl, "&&");
        set_kind(DEMANGLE_KIND_RVALUE_REFERENCE);
        break;
      case 'A':
        at->skip();
        wrap_declarator(decl);
        demangle_text_append(decl, "[");
        // A '_' straight after 'A' means an array without a bound, printed "[]".
        if (at->peek() != '_') ok = demangle_old_template_value(work, *at, decl, DEMANGLE_KIND_INTEGRAL) == 1;
        if (at->peek() == '_') at->skip();
        demangle_text_append(decl, "]");
        break;
      case 'T': {
        at->skip();
        int n;
        // The range test must come before the index is used. Refusing a type that is still being
        // expanded stops a remembered type that refers to itself from looping forever.
        ok = demangle_old_read_short_count(*at, n) && n >= 0 && static_cast<std::size_t>(n) < work.types.size() &&
             !demangle_old_type_is_active(work, n) &&
             demangle_old_charge(work, work.types[static_cast<std::size_t>(n)].size() + 1);
        if (!ok) break;
        demangle_old_push_active_type(work, n);
        ++active;
        remembered = work.types[static_cast<std::size_t>(n)];
        inside = demangle_cursor(remembered);
        at = &inside;
        break;
      }
      case 'F':
        at->skip();
        wrap_declarator(decl);
        ok = demangle_old_nested_arguments(work, *at, decl) && (at->peek() == '_' || at->at_end());
        if (ok && at->peek() == '_') at->skip();
        break;
      case 'M':
        ok = member_pointer(work, *at, decl);
        break;
      case 'G':
        at->skip();
        break;
      case 'C':
      case 'V':
      case 'u':
        if (old_option(work, DEMANGLE_OPT_ANSI)) {
          // Prepending places the qualifier by its position in the input: "PCi" gives "int const
          // *" and "CPi" gives "int *const".
          if (!decl.empty()) demangle_text_prepend(decl, " ");
          demangle_text_prepend(decl, demangle_old_qualifier_of_code(at->peek()));
        }
        at->skip();
        break;
      default:
        declarators = false;
        break;
    }
  }

  if (ok) {
    char c = at->peek();
    if (c == 'Q' || c == 'K') {
      ok = demangle_old_qualified(work, *at, base, false, true);
    } else if (c == 'B') {
      at->skip();
      int n;
      ok = demangle_old_read_short_count(*at, n) && append_remembered(work, work.b_names, n, base);
    } else if (c == 'X' || c == 'Y') {
      at->skip();
      ok = demangle_old_template_parameter(work, *at, base);
    } else {
      int fundamental = fundamental_type(work, *at, base);
      ok = fundamental != DEMANGLE_KIND_FAILURE;
      // Takes effect only when no declarator has set a kind yet.
      set_kind(fundamental);
    }
  }
  // Runs on failure as well, because the list of active types lives in the shared work state. A
  // return between the push and this loop would leave types marked active.
  for (; active > 0; --active) demangle_old_pop_active_type(work);

  if (!ok) return DEMANGLE_KIND_FAILURE;
  result = std::move(base);
  if (!decl.empty()) {
    demangle_text_append(result, " ");
    demangle_text_append_text(result, decl);
  }
  // Named types, and arrays or functions of them, set no kind and count as integral.
  return kind == DEMANGLE_KIND_FAILURE ? DEMANGLE_KIND_INTEGRAL : kind;
}

// Reads a 'K' reference or a 'Q' list of components: "Q23foo3bar" gives "foo::bar" where the scope
// separator is "::". The name is built in whole first, so the result is untouched if reading
// fails.
bool demangle_old_qualified(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                            bool as_function_name, bool append) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return false;
  // Taken before the components are read, so the full name's slot comes ahead of theirs.
  int slot = demangle_old_new_b_slot(work);
  const bool names_function = as_function_name && ((work.constructors & 1) || (work.destructors & 1));
  demangle_text whole, last;

  if (cursor.peek() == 'K') {
    cursor.skip();
    if (!append_remembered(work, work.k_names, demangle_old_read_underscored_count(cursor), whole)) return false;
  } else {
    if (cursor.peek() != 'Q') return false;
    cursor.skip();
    int components;
    char c = cursor.peek();
    // One digit gives a count up to nine, with an optional '_' after it; a larger count is written
    // between underscores, as in "_12_".
    if (c >= '1' && c <= '9') {
      components = c - '0';
      cursor.skip();
      if (cursor.peek() == '_') cursor.skip();
    } else if (c == '_') {
      components = demangle_old_read_underscored_count(cursor);
      if (components < 0) return false;
    } else {
      return false;
    }
    while (components-- > 0) {
      const char *before = cursor.p;
      bool remember = true;
      if (cursor.peek() == '_') cursor.skip();
      if (cursor.peek() == 't') {
        // Here last receives the template's name without its arguments, so a constructor prints as
        // "List<int>::List". It is cleared because demangle_old_template appends to it.
        last.clear();
        // Remembering is off because whole may already hold the enclosing scopes, which would end
        // up in the slot.
        if (!demangle_old_template(work, cursor, whole, &last, true, false)) return false;
      } else if (cursor.peek() == 'K') {
        cursor.skip();
        if (!append_remembered(work, work.k_names, demangle_old_read_underscored_count(cursor), whole)) return false;
        // The referenced name is already in the vector, so it is not added again.
        remember = false;
      } else if (old_style(work, DEMANGLE_STYLE_EDG)) {
        int n = demangle_old_read_count(cursor);
        if (n < 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
        demangle_old_append_embedded(work, cursor.rest().substr(0, static_cast<std::size_t>(n)), whole);
        cursor.skip(static_cast<std::size_t>(n));
      } else {
        if (demangle_old_type(work, cursor, last) == DEMANGLE_KIND_FAILURE) return false;
        demangle_text_append_text(whole, last);
      }
      // Every component must consume something, so that a huge count cannot
      // spin on an exhausted name.
      if (cursor.p == before) return false;
      // Stores each growing prefix, "foo" and then "foo::bar", before the separator is added, so
      // that no entry ends in "::".
      if (remember) demangle_old_remember_k(work, whole.start, whole.length());
      if (demangle_old_exhausted(work)) return false;
      if (components > 0) demangle_text_append(whole, demangle_old_scope(work));
    }
  }

  // Filled before the constructor or destructor name is added, so a later reference gives the
  // class and not the function.
  demangle_old_set_b_slot(work, whole.start, whole.length(), slot);
  if (names_function) {
    // Repeats the last component as the function's name: "foo::bar" becomes "foo::bar::bar", or
    // "foo::bar::~bar" for a destructor.
    demangle_text_append(whole, demangle_old_scope(work));
    if (work.destructors & 1) demangle_text_append(whole, "~");
    demangle_text_append_text(whole, last);
  }
  if (append) {
    demangle_text_append_text(result, whole);
  } else {
    // In this mode the name goes in front, with a separator only when something follows it;
    // member_pointer relies on this to turn "*)" into "A::*)".
    if (!result.empty()) demangle_text_append(whole, demangle_old_scope(work));
    demangle_text_prepend_n(result, whole.start, whole.length());
  }
  return true;
}
