// Templates of the old-style manglings: template classes and the arguments of
// template functions, template template parameters, template parameter
// references, value arguments and the small expressions that stand for them.

#include <cstdio>
#include <string>

#include "demangle/oldstyle_grammar.h"
#include "demangle/oldstyle_operators.h"

namespace {

// An int prints as at most 11 characters, so with the NUL it fits the buffer and n is the full
// length.
void append_number(demangle_text &text, int value) {
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", value);
  demangle_text_append_n(text, digits, static_cast<std::size_t>(n));
}

// Copies digits as characters, without converting them, so a long fraction cannot overflow.
// Finding no digit is not an error.
void copy_digits(demangle_cursor &cursor, demangle_text &text) {
  while (demangle_old_is_digit(cursor.peek())) {
    demangle_text_append_n(text, cursor.p, 1);
    cursor.skip();
  }
}

// The index must lie below the count for which demangle_old_template sized the vector; no check is
// made here.
void save_argument(demangle_work &work, int index, std::string_view text) {
  work.template_args[static_cast<std::size_t>(index)] = std::string(text);
}

// Writes an integer value: "m5" and "_m5_" both give "-5". On failure the result may already hold
// the minus sign, so callers must drop the text.
bool integral_value(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  char c = cursor.peek();
  if (c == 'E') return demangle_old_expression(work, cursor, result, DEMANGLE_KIND_INTEGRAL);
  if (c == 'Q' || c == 'K') return demangle_old_qualified(work, cursor, result, false, true);
  int value;
  // This test must precede the one for a plain '_', which would otherwise take the underscore of
  // "_m" as the start of a count.
  if (c == '_' && cursor.peek(1) == 'm') {
    demangle_text_append(result, "-");
    cursor.skip(2);
    value = demangle_old_read_count(cursor);
    if (value < 0) return false;
    append_number(result, value);
    if (cursor.peek() == '_') cursor.skip();  // closes the "_m" form
    return true;
  }
  if (c == '_') {
    value = demangle_old_read_underscored_count(cursor);
  } else {
    if (c == 'm') {
      demangle_text_append(result, "-");
      cursor.skip();
    }
    value = demangle_old_read_count(cursor);
  }
  if (value < 0) return false;
  append_number(result, value);
  return true;
}

// A template's argument is either the type 'Z', a template template argument
// 'z', or a value written after its type.
bool template_argument(demangle_work &work, demangle_cursor &cursor, demangle_text &arg, bool is_type, int index) {
  char c = cursor.peek();
  if (c == 'Z') {
    cursor.skip();
    if (demangle_old_type(work, cursor, arg) == DEMANGLE_KIND_FAILURE) return false;
    // Only the arguments of a template function are kept, for later parameter references. Saving
    // after the read means that an argument cannot refer to itself.
    if (!is_type) save_argument(work, index, arg.view());
    return true;
  }
  if (c == 'z') {
    cursor.skip();
    if (!demangle_old_template_template_param(work, cursor, arg)) return false;
    int n = demangle_old_read_count(cursor);
    // The bound is checked before the length is used, so neither the view nor the skip passes the
    // end of the input.
    if (n <= 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
    std::string_view name = cursor.rest().substr(0, static_cast<std::size_t>(n));
    demangle_text_append(arg, " ");
    demangle_text_append(arg, name);
    // The output gets the whole "template <...> class" text and the name, but a later reference
    // prints just the name.
    if (!is_type) save_argument(work, index, name);
    cursor.skip(name.size());
    return true;
  }
  // The type's text is dropped; its kind decides how the value after it is read.
  demangle_text type;
  int kind = demangle_old_type(work, cursor, type);
  if (kind == DEMANGLE_KIND_FAILURE) return false;
  if (demangle_old_template_value(work, cursor, arg, kind) != 1) return false;
  if (!is_type) save_argument(work, index, arg.view());
  return true;
}

}  // namespace

// Prints the argument that a parameter reference stands for, or "T" and the index while no
// arguments have been saved. The second count must be present but does not affect the output.
bool demangle_old_template_parameter(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  int index = demangle_old_read_underscored_count(cursor);
  if (index < 0) return false;
  if (work.template_args_saved && static_cast<std::size_t>(index) >= work.template_args.size()) return false;
  if (demangle_old_read_underscored_count(cursor) < 0) return false;
  if (!work.template_args_saved) {
    demangle_text_append_template_index(result, index);
    return true;
  }
  // An argument that is referred to before it has been read names nothing.
  const std::optional<std::string> &saved = work.template_args[static_cast<std::size_t>(index)];
  // The charge comes before the copy, and the extra 1 makes even an empty argument cost something.
  if (!saved || !demangle_old_charge(work, saved->size() + 1)) return false;
  demangle_text_append(result, *saved);
  return true;
}

// Reads a template class when is_type is set, otherwise the arguments of a template function,
// which have no name in front. "t4List1Zi" takes the name "List", a count of 1 and the type
// argument "int", and gives "List<int>". Only the function form replaces the saved arguments.
bool demangle_old_template(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                           demangle_text *raw_name, bool is_type, bool remember) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return false;
  cursor.skip();  // 't' or 'H'
  bool java_array = false;
  if (is_type) {
    if (cursor.peek() == 'z') {
      // A template parameter used as the template's name.
      cursor.skip();
      if (cursor.at_end()) return false;
      cursor.skip();
      demangle_text name;
      if (!demangle_old_template_parameter(work, cursor, name)) return false;
      demangle_text_append_text(result, name);
      if (raw_name != nullptr) demangle_text_append_text(*raw_name, name);
    } else {
      int n = demangle_old_read_count(cursor);
      if (n <= 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
      std::string_view name = cursor.rest().substr(0, static_cast<std::size_t>(n));
      // The prefix covers the name and the start of its argument list, so the single type argument
      // prints as "element[]". The raw name still receives "JArray".
      if (old_option(work, DEMANGLE_OPT_JAVA) && cursor.starts_with("JArray1Z"))
        java_array = true;
      else
        demangle_text_append(result, name);
      if (raw_name != nullptr) demangle_text_append(*raw_name, name);
      cursor.skip(name.size());
    }
  }
  if (!java_array) demangle_text_append(result, "<");

  int count;
  // Every argument takes at least one character.
  if (!demangle_old_read_short_count(cursor, count) || static_cast<std::size_t>(count) > cursor.remaining())
    return false;
  if (!is_type) {
    // Drops the arguments of an earlier template and leaves each slot empty until it is read. The
    // flag is set before the loop, so a reference to a later argument fails instead of printing as
    // "T" and an index.
    work.template_args.assign(static_cast<std::size_t>(count), std::nullopt);
    work.template_args_saved = true;
  }
  // Stays false when the count is zero, so an empty argument list makes the call fail.
  bool ok = false;
  for (int i = 0; i < count; ++i) {
    if (i > 0) demangle_text_append(result, ", ");
    // Each argument needs its own text: demangle_old_type releases what it is given, which would
    // wipe the result, and the saved copy must hold this argument alone.
    demangle_text arg;
    ok = template_argument(work, cursor, arg, is_type, i);
    if (!ok) break;
    demangle_text_append_text(result, arg);
  }

  if (java_array) {
    demangle_text_append(result, "[]");
  } else {
    // Keeps nested closings apart, as in "List<List<int> >".
    if (result.last() == '>') demangle_text_append(result, " ");
    demangle_text_append(result, ">");
  }
  if (ok && is_type && remember) {
    // The slot is taken after the arguments, so slots taken while reading them come first. The
    // whole result is stored, so a caller that sets remember must pass in an empty text.
    int slot = demangle_old_new_b_slot(work);
    demangle_old_set_b_slot(work, result.start, result.length(), slot);
  }
  return ok;
}

// Prints a parameter list without names: "2Zi" gives "template <class, int> class". Nested lists
// append straight to the same result.
bool demangle_old_template_template_param(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return false;
  demangle_text_append(result, "template <");
  int count = 0;
  // An unreadable count is treated as an empty list, not as a failure.
  if (!demangle_old_read_short_count(cursor, count)) count = 0;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    if (i > 0) demangle_text_append(result, ", ");
    const char *before = cursor.p;
    if (cursor.peek() == 'Z') {
      cursor.skip();
      demangle_text_append(result, "class");
    } else if (cursor.peek() == 'z') {
      cursor.skip();
      ok = demangle_old_template_template_param(work, cursor, result);
    } else {
      // A separate text is needed because demangle_old_type would release the "template <" already
      // written.
      demangle_text type;
      // A parameter must consume something: the count may be huge.
      ok = demangle_old_type(work, cursor, type) != DEMANGLE_KIND_FAILURE && cursor.p != before;
      if (ok) demangle_text_append_text(result, type);
    }
  }
  if (result.last() == '>') demangle_text_append(result, " ");
  demangle_text_append(result, "> class");
  return ok;
}

// Returns 1 once a value has been written and 0 or -1 when it could not be read, so a caller that
// needs success must compare with 1, not just test for nonzero.
int demangle_old_template_value(demangle_work &work, demangle_cursor &cursor, demangle_text &result, int kind) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return 0;
  // Checked before the kind, because a parameter reference can stand in for a value whatever its
  // type.
  if (cursor.peek() == 'Y') {
    cursor.skip();
    return demangle_old_template_parameter(work, cursor, result) ? 1 : -1;
  }
  switch (kind) {
    case DEMANGLE_KIND_INTEGRAL:
      return integral_value(work, cursor, result) ? 1 : 0;
    case DEMANGLE_KIND_CHAR: {
      if (cursor.peek() == 'm') {
        demangle_text_append(result, "-");
        cursor.skip();
      }
      // The value is the character's code: 65 prints as 'A' in quotes.
      int code = demangle_old_read_count(cursor);
      // A character outside a byte, or NUL, would not print as one.
      if (code <= 0 || code > 255) return 0;
      char quoted[3] = {'\'', static_cast<char>(code), '\''};
      demangle_text_append_n(result, quoted, 3);
      return 1;
    }
    case DEMANGLE_KIND_BOOL: {
      int value = demangle_old_read_count(cursor);
      // Also refuses the negative result of a count that could not be read.
      if (value != 0 && value != 1) return 0;
      demangle_text_append(result, value == 1 ? "true" : "false");
      return 1;
    }
    case DEMANGLE_KIND_REAL:
      if (cursor.peek() == 'E') return demangle_old_expression(work, cursor, result, kind) ? 1 : 0;
      if (cursor.peek() == 'm') {
        demangle_text_append(result, "-");
        cursor.skip();
      }
      // The number is copied piece by piece: "m1.5e3" gives "-1.5e3". The fraction and the
      // exponent are each optional but must come in that order.
      copy_digits(cursor, result);
      for (char part : {'.', 'e'}) {
        if (cursor.peek() == part) {
          demangle_text_append_n(result, &part, 1);
          cursor.skip();
          copy_digits(cursor, result);
        }
      }
      return 1;
    case DEMANGLE_KIND_POINTER:
    case DEMANGLE_KIND_REFERENCE:
    case DEMANGLE_KIND_RVALUE_REFERENCE: {
      if (cursor.peek() == 'Q') return demangle_old_qualified(work, cursor, result, false, true) ? 1 : 0;
      // A length and that many characters name the object pointed to; length 0 is the null pointer
      // and prints "0". Pointers get a "&" in front, references do not.
      int n = demangle_old_read_count(cursor);
      if (n < 0 || static_cast<std::size_t>(n) > cursor.remaining()) return -1;
      if (n == 0) {
        demangle_text_append(result, "0");
      } else {
        if (kind == DEMANGLE_KIND_POINTER) demangle_text_append(result, "&");
        demangle_old_append_embedded(work, cursor.rest().substr(0, static_cast<std::size_t>(n)), result);
        // Skips the stated length whatever demangle_old_append_embedded made of the characters, so
        // reading resumes right after the name.
        cursor.skip(static_cast<std::size_t>(n));
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Reads values with operators between them up to 'W': "E1pl2W" gives "(1 + 2)". The kind passed in
// applies to each operand.
bool demangle_old_expression(demangle_work &work, demangle_cursor &cursor, demangle_text &result, int kind) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return false;
  cursor.skip();  // 'E'
  demangle_text_append(result, "(");
  bool first = true;
  int last = 0;
  // The end test stops the loop on input without a closing 'W', which the check below then
  // refuses.
  while (cursor.peek() != 'W' && !cursor.at_end()) {
    if (!first) {
      // Nothing marks the end of an operator code, so the table's prefix search decides how many
      // characters belong to it.
      const demangle_old_operator *op = demangle_old_operator_prefix_of(cursor.rest());
      if (op == nullptr) return false;
      demangle_text_append(result, " ");
      demangle_text_append(result, op->text);
      demangle_text_append(result, " ");
      cursor.skip(op->code.size());
    }
    last = demangle_old_template_value(work, cursor, result, kind);
    if (last == 0) break;
    first = false;
  }
  if (cursor.peek() != 'W') return false;
  demangle_text_append(result, ")");
  cursor.skip();
  return last != 0;
}
