// Function argument lists of the old-style manglings, with their back
// references to earlier argument types ('T', 'N') and repeats ('n').

#include <string>

#include "demangle/oldstyle_grammar.h"

namespace {

// One argument read again from the remembered characters of type t, which
// is active meanwhile so that it cannot expand itself.
bool remembered_argument(demangle_work &work, int t, demangle_text &arg) {
  // A copy: the type vector may grow while the argument is read.
  std::string characters = work.types[static_cast<std::size_t>(t)];
  if (!demangle_old_charge(work, characters.size() + 1)) return false;
  demangle_old_push_active_type(work, t);
  demangle_cursor inside(characters);
  bool ok = demangle_old_argument(work, inside, arg);
  demangle_old_pop_active_type(work);
  // What the reference printed counts too: a short type can print long.
  return ok && demangle_old_charge(work, arg.length());
}

}  // namespace

bool demangle_old_arguments(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  demangle_old_nesting nesting(work);
  if (nesting.too_deep()) return false;
  const bool print = old_option(work, DEMANGLE_OPT_PARAMS);
  if (print) {
    demangle_text_append(result, "(");
    if (cursor.at_end()) demangle_text_append(result, "void");
  }
  bool first = true;
  auto add = [&](const demangle_text &arg) {
    if (!print) return;
    if (!first) demangle_text_append(result, ", ");
    demangle_text_append_text(result, arg);
  };

  while (work.repeats > 0 || (cursor.peek() != '_' && cursor.peek() != 'e' && !cursor.at_end())) {
    char c = cursor.peek();
    if (c == 'N' || c == 'T') {
      cursor.skip();
      int repeats = 1;
      if (c == 'N' && !demangle_old_read_short_count(cursor, repeats)) return false;
      int t;
      if (old_style(work, kOldArmHpEdg) && work.types.size() > 9) {
        t = demangle_old_read_count(cursor);
        if (t <= 0) return false;
      } else if (!demangle_old_read_short_count(cursor, t)) {
        return false;
      }
      if (old_style(work, kOldLucidArmHpEdg)) t -= 1;  // these manglings count from 1
      if (t < 0 || static_cast<std::size_t>(t) >= work.types.size()) return false;
      while (work.repeats > 0 || --repeats >= 0) {
        demangle_text arg;
        if (!remembered_argument(work, t, arg)) return false;
        add(arg);
        first = false;
      }
    } else {
      demangle_text arg;
      if (!demangle_old_argument(work, cursor, arg)) return false;
      add(arg);
      first = false;
    }
  }

  if (cursor.peek() == 'e') {
    cursor.skip();
    if (print) {
      if (!first) demangle_text_append(result, ",");
      demangle_text_append(result, "...");
    }
  }
  if (print) demangle_text_append(result, ")");
  return true;
}

bool demangle_old_argument(demangle_work &work, demangle_cursor &cursor, demangle_text &text) {
  if (work.repeats > 0) {
    work.repeats -= 1;
    if (!work.previous_argument || !demangle_old_charge(work, work.previous_argument->size() + 1)) return false;
    demangle_text_release(text);
    demangle_text_append(text, *work.previous_argument);
    return true;
  }
  if (cursor.peek() == 'n') {
    cursor.skip();
    int repeats = demangle_old_read_count(cursor);
    if (repeats <= 0) return false;
    if (repeats > 9) {
      if (cursor.peek() != '_') return false;
      cursor.skip();
    }
    work.repeats = repeats;
    return demangle_old_argument(work, cursor, text);
  }
  const char *start = cursor.p;
  if (demangle_old_type(work, cursor, text) == DEMANGLE_KIND_FAILURE) return false;
  work.previous_argument = std::string(text.view());
  demangle_old_remember_type(work, start, static_cast<std::size_t>(cursor.p - start));
  return true;
}

bool demangle_old_nested_arguments(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  // Types inside a function type are not remembered, and repeats refer to
  // the nested list's own arguments.
  work.forget_nesting += 1;
  std::optional<std::string> previous = std::move(work.previous_argument);
  work.previous_argument.reset();
  int repeats = work.repeats;
  work.repeats = 0;
  bool ok = demangle_old_arguments(work, cursor, result);
  work.previous_argument = std::move(previous);
  work.repeats = repeats;
  work.forget_nesting -= 1;
  return ok;
}
