// Recognising what kind of old-style name is given (special names, global
// constructor and destructor keys, import stubs, ARM-style local variables
// and virtual tables, ordinary functions and data members), splitting an
// ordinary name into the entity's own name and its declaration part, and
// turning operator names into "operator" text.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "demangle/oldstyle_demangle.h"
#include "demangle/oldstyle_grammar.h"
#include "demangle/oldstyle_operators.h"

namespace {

// Embedded names nest through the front end; real ones go two or three deep.
constexpr int kMaxEmbeddedNesting = 4;
int embedded_nesting = 0;

// The first "__" in [from, end), or null.
const char *find_double_underscore(const char *from, const char *end) {
  for (const char *p = from; p + 1 < end; ++p)
    if (p[0] == '_' && p[1] == '_') return p;
  return nullptr;
}

// The separator between a name and its declaration part: the first "__" at
// or after `from`, moved to the last two underscores of a longer run.
const char *find_separator(const char *from, const char *end) {
  const char *s = find_double_underscore(from, end);
  if (s == nullptr) return nullptr;
  const char *run_end = s + 2;
  while (run_end < end && *run_end == '_') ++run_end;
  return run_end - 2;
}

// A qualified ('Q', 'K') or template ('t') class name at the cursor, added
// to `result`: empty when neither stands there, false when it is bad.
std::optional<bool> class_name(demangle_work &work, demangle_cursor &cursor,
                               demangle_text &result) {
  char c = cursor.peek();
  if (c == 'Q' || c == 'K') return demangle_old_qualified(work, cursor, result, false, true);
  if (c != 't') return std::nullopt;
  demangle_text name;
  if (!demangle_old_template(work, cursor, name, nullptr, true, true)) return false;
  demangle_text_append_text(result, name);
  return true;
}

void append_rest(demangle_cursor &cursor, demangle_text &result) {
  demangle_text_append(result, cursor.rest());
  cursor.skip(cursor.remaining());
}

// After each piece of a virtual-table name the next marker must be at the
// cursor (it separates scopes) or nowhere further on.
bool virtual_table(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  // The first marker at or after the cursor, or the end. Markers ahead do
  // not move, so it is searched again only once the cursor has passed it.
  const char *marker = nullptr;
  auto next_marker = [&] {
    if (marker == nullptr || marker < cursor.p) {
      std::size_t at = demangle_old_find_marker(cursor.rest());
      marker = at == std::string_view::npos ? cursor.end : cursor.p + at;
    }
    return marker;
  };
  while (!cursor.at_end()) {
    if (std::optional<bool> named = class_name(work, cursor, result)) {
      if (!*named) return false;
    } else if (demangle_old_is_digit(cursor.peek())) {
      int n = demangle_old_read_count(cursor);
      if (n < 0) return false;
      // A count larger than the rest (a static local's ".<digits>", say)
      // ends the piece without using the count.
      if (static_cast<std::size_t>(n) <= cursor.remaining()) {
        demangle_text_append_n(result, cursor.p, static_cast<std::size_t>(n));
        cursor.skip(static_cast<std::size_t>(n));
      }
    } else {
      auto n = static_cast<std::size_t>(next_marker() - cursor.p);
      demangle_text_append_n(result, cursor.p, n);
      cursor.skip(n);
    }
    if (next_marker() == cursor.p && !cursor.at_end()) {
      demangle_text_append(result, demangle_old_scope(work));
      cursor.skip();
    } else if (next_marker() != cursor.end) {
      return false;
    }
  }
  demangle_text_append(result, " virtual table");
  return true;
}

bool static_data_member(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  const char *marker = cursor.p + demangle_old_find_marker(cursor.rest());
  cursor.skip();
  if (std::optional<bool> named = class_name(work, cursor, result)) {
    if (!*named) return false;
  } else {
    int n = demangle_old_read_count(cursor);
    if (n < 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
    std::string_view name = cursor.rest().substr(0, static_cast<std::size_t>(n));
    cursor.skip(name.size());
    if (demangle_old_is_anonymous_namespace(name)) {
      demangle_text_append(result, "{anonymous}");
      std::size_t next = demangle_old_find_marker(cursor.rest());
      if (next == std::string_view::npos) return false;
      marker = cursor.p + next;
    } else {
      demangle_text_append(result, name);
    }
  }
  if (cursor.p != marker) return false;
  cursor.skip();
  demangle_text_append(result, demangle_old_scope(work));
  append_rest(cursor, result);
  return true;
}

bool thunk(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  cursor.skip(8);
  int delta = demangle_old_read_count(cursor);
  if (delta < 0) return false;
  cursor.skip();
  std::string target(cursor.rest());
  char *inner = demangle_old_name(&work, target.c_str());
  if (inner == nullptr) return false;
  char heading[64];
  int n = std::snprintf(heading, sizeof heading, "virtual function thunk (delta:%d) for ", -delta);
  demangle_text_append_n(result, heading, static_cast<std::size_t>(n));
  demangle_text_append(result, inner);
  std::free(inner);
  cursor.skip(cursor.remaining());
  return true;
}

bool type_info(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  bool node = cursor.peek(3) == 'i';
  cursor.skip(4);
  char c = cursor.peek();
  demangle_text type;
  bool ok;
  if (c == 'Q' || c == 'K')
    ok = demangle_old_qualified(work, cursor, type, false, true);
  else if (c == 't')
    ok = demangle_old_template(work, cursor, type, nullptr, true, true);
  else
    ok = demangle_old_type(work, cursor, type) != DEMANGLE_KIND_FAILURE;
  if (!ok || !cursor.at_end()) return false;
  demangle_text_append_text(result, type);
  demangle_text_append(result, node ? " type_info node" : " type_info function");
  return true;
}

// "__vtbl__" and counted names separated by "__", innermost scope last.
bool arm_virtual_table(demangle_cursor &cursor, demangle_text &result) {
  if (!cursor.starts_with("__vtbl__")) return false;
  demangle_cursor probe = cursor;
  probe.skip(8);
  while (!probe.at_end()) {
    int n = demangle_old_read_count(probe);
    if (n < 0 || static_cast<std::size_t>(n) > probe.remaining()) return false;
    probe.skip(static_cast<std::size_t>(n));
    if (probe.starts_with("__")) probe.skip(2);
  }
  cursor.skip(8);
  while (!cursor.at_end()) {
    auto n = static_cast<std::size_t>(demangle_old_read_count(cursor));
    demangle_text_prepend_n(result, cursor.p, n);
    cursor.skip(n);
    if (cursor.starts_with("__")) {
      demangle_text_prepend(result, "::");
      cursor.skip(2);
    }
  }
  demangle_text_append(result, " virtual table");
  return true;
}

bool prefix_body(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  std::string_view name = cursor.rest();
  if (name.size() > 6 && (name.substr(0, 6) == "_imp__" || name.substr(0, 6) == "__imp_")) {
    cursor.skip(6);
    work.import_stub = true;
  } else if (name.size() >= 11 && name.substr(0, 8) == "_GLOBAL_" && demangle_old_is_marker(name[8]) &&
             name[10] == name[8]) {
    if (name[9] == 'D' || name[9] == 'I') {
      (name[9] == 'D' ? work.destructors : work.constructors) = 2;
      cursor.skip(11);
      demangle_cursor key = cursor;
      std::size_t kept = result.length();
      if (demangle_old_special_name(work, cursor, result)) return true;
      cursor = key;
      result.truncate(kept);
    }
  } else if (old_style(work, kOldArmHpEdg)) {
    if (name.substr(0, 7) == "__std__") {
      cursor.skip(7);
      work.destructors = 2;
    } else if (name.substr(0, 7) == "__sti__") {
      cursor.skip(7);
      work.constructors = 2;
    }
  }

  const char *s = find_separator(cursor.p, cursor.end);
  if (s == nullptr) return false;
  std::string_view from_s(s, static_cast<std::size_t>(cursor.end - s));
  char after = from_s.size() > 2 ? from_s[2] : '\0';
  if (s == cursor.p && (demangle_old_is_digit(after) || after == 'Q' || after == 't' || after == 'K' || after == 'H')) {
    if (old_style(work, kOldLucidArmHp) && demangle_old_is_digit(after)) {
      // An ARM-style local variable: "__", a count and the name.
      cursor.skip(2);
      demangle_old_read_count(cursor);
      append_rest(cursor, result);
      return true;
    }
    if (!old_style(work, kOldLucidArmHpEdg)) work.constructors += 1;
    cursor.skip(2);
    return true;
  }
  std::string_view kind = from_s.substr(2, 2);
  if ((old_style(work, DEMANGLE_STYLE_ARM) && kind == "pt") ||
      (old_style(work, DEMANGLE_STYLE_EDG) && (kind == "tm" || kind == "ps" || kind == "pt"))) {
    demangle_old_arm_template(work, cursor, cursor.remaining(), result);
    return true;
  }
  if (s == cursor.p) {
    if (old_style(work, kOldLucidArmHpEdg) && arm_virtual_table(cursor, result)) return true;
    const char *scan = cursor.p;
    while (scan < cursor.end && *scan == '_') ++scan;
    s = find_double_underscore(scan, cursor.end);
    if (s == nullptr || s + 2 >= cursor.end) return false;
    return demangle_old_try_function_splits(work, cursor, result, s);
  }
  if (s + 2 < cursor.end) return demangle_old_try_function_splits(work, cursor, result, s);
  return false;
}

// The entity's name up to the separator and, for some names, more.
bool read_prefix(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  if (prefix_body(work, cursor, result)) return true;
  if (work.constructors != 2 && work.destructors != 2) return false;
  // A global constructor or destructor key may be any name at all.
  append_rest(cursor, result);
  return true;
}

// The operator that a name stands for, in "operator" text; false when the
// name has no operator shape or names no known operator.
bool operator_text(demangle_work &work, std::string_view name, demangle_text &output) {
  auto from_row = [&](std::string_view code, std::string_view suffix) {
    const demangle_old_operator *row = demangle_old_operator_by_code(code);
    if (row == nullptr) return false;
    demangle_text_append(output, "operator");
    demangle_text_append(output, row->text);
    demangle_text_append(output, suffix);
    return true;
  };
  auto from_type = [&](std::string_view mangled) {
    std::string characters(mangled);
    demangle_cursor cursor(characters);
    demangle_text type;
    if (demangle_old_type(work, cursor, type) == DEMANGLE_KIND_FAILURE) return false;
    demangle_text_append(output, "operator ");
    demangle_text_append_text(output, type);
    return true;
  };

  if (name.substr(0, 4) == "__op") return from_type(name.substr(4));
  if (name.size() >= 4 && name.substr(0, 2) == "__" && demangle_old_is_lower(name[2]) && demangle_old_is_lower(name[3])) {
    if (name.size() == 4) return from_row(name.substr(2, 2), "");
    if (name.size() == 5 && name[2] == 'a') return from_row(name.substr(2, 3), "");
    return false;
  }
  if (name.size() >= 3 && name.substr(0, 2) == "op" && demangle_old_is_marker(name[2])) {
    if (name.size() >= 10 && name.substr(3, 7) == "assign_") return from_row(name.substr(10), "=");
    return from_row(name.substr(3), "");
  }
  if (name.size() >= 5 && name.substr(0, 4) == "type" && demangle_old_is_marker(name[4]))
    return from_type(name.substr(5));
  return false;
}

}  // namespace

char *demangle_old_name(demangle_work *work_record, const char *mangled) {
  demangle_work &work = *work_record;
  // The thunk form comes back here with the same record: keep the outer
  // name's pending state.
  const int constructors = work.constructors, destructors = work.destructors;
  const bool static_member = work.static_member;
  const int qualifiers = work.qualifiers;
  work.constructors = work.destructors = 0;
  work.import_stub = false;
  work.qualifiers = 0;

  char *answer = nullptr;
  demangle_old_nesting nesting(work);
  if (mangled != nullptr && *mangled != '\0' && !nesting.too_deep()) {
    std::size_t length = std::strlen(mangled);
    if (work.budget == 0) demangle_old_set_budget(work, length);
    const demangle_cursor whole(mangled, mangled + length);
    demangle_cursor cursor = whole;
    demangle_text result;
    bool ok = false;
    if (old_style(work, kOldAutoVok)) {
      ok = demangle_old_special_name(work, cursor, result);
      if (!ok) {
        demangle_old_release_scratch(work);
        demangle_old_release_work(&work);
        result.clear();
        cursor = whole;
      }
    }
    if (!ok) ok = read_prefix(work, cursor, result);
    if (ok && !cursor.at_end()) ok = demangle_old_declaration(work, cursor, result);

    if (work.constructors == 2)
      demangle_text_prepend(result, "global constructors keyed to ");
    else if (work.destructors == 2)
      demangle_text_prepend(result, "global destructors keyed to ");
    else if (work.import_stub)
      demangle_text_prepend(result, "import stub for ");
    demangle_old_release_scratch(work);
    if (ok && !demangle_old_exhausted(work)) answer = demangle_text_finish(result);
  }
  work.constructors = constructors;
  work.destructors = destructors;
  work.static_member = static_member;
  work.qualifiers = qualifiers;
  return answer;
}

bool demangle_old_special_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  if (cursor.peek() == '_' && demangle_old_is_marker(cursor.peek(1)) && cursor.peek(2) == '_') {
    // A destructor; its class and parameters follow.
    cursor.skip(3);
    work.destructors += 1;
    return true;
  }
  if (cursor.starts_with("__vt_")) {
    cursor.skip(5);
    return virtual_table(work, cursor, result);
  }
  if (cursor.starts_with("_vt") && demangle_old_is_marker(cursor.peek(3))) {
    cursor.skip(4);
    return virtual_table(work, cursor, result);
  }
  if (cursor.peek() == '_' && std::string_view("0123456789Qt").find(cursor.peek(1)) != std::string_view::npos &&
      demangle_old_find_marker(cursor.rest()) != std::string_view::npos)
    return static_data_member(work, cursor, result);
  if (cursor.starts_with("__thunk_")) return thunk(work, cursor, result);
  if (cursor.starts_with("__t") && (cursor.peek(3) == 'i' || cursor.peek(3) == 'f'))
    return type_info(work, cursor, result);
  return false;
}

bool demangle_old_try_function_splits(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                                      const char *separator) {
  if (separator + 2 >= cursor.end) return false;
  if (old_style(work, kOldLucidArmHpEdg) || find_double_underscore(separator + 2, cursor.end) == nullptr)
    return demangle_old_function_name(work, cursor, result, separator);

  // Several "__" could end the name: try each, the first first, from the
  // same starting state.
  demangle_work saved;
  demangle_old_copy_work(saved, work);
  const demangle_text saved_text(result.view());
  const demangle_cursor start = cursor;
  for (const char *s = separator; s != nullptr && s + 2 < cursor.end;
       s = find_separator(s + 2, cursor.end)) {
    if (demangle_old_function_name(work, cursor, result, s) && demangle_old_declaration(work, cursor, result))
      return true;
    cursor = start;
    result = demangle_text(saved_text.view());
    demangle_old_copy_work(work, saved);
    // Each further try may read the whole rest again: a name with very many
    // separators must not take quadratic time.
    if (!demangle_old_charge(work, cursor.remaining())) return false;
  }
  return false;
}

bool demangle_old_function_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result,
                                const char *separator) {
  demangle_text_append_n(result, cursor.p, static_cast<std::size_t>(separator - cursor.p));
  cursor.p = separator + 2;
  if (old_style(work, DEMANGLE_STYLE_HP) && cursor.peek() == 'X') demangle_old_arm_template(work, cursor, 0, result);
  if (old_style(work, kOldLucidArmHpEdg)) {
    if (result.view() == "__ct" || result.view() == "__dt") {
      (result.view() == "__ct" ? work.constructors : work.destructors) += 1;
      result.clear();
      return true;
    }
  }
  demangle_text renamed;
  std::string name(result.view());
  if (operator_text(work, name, renamed)) result = std::move(renamed);
  return result.view() != ".";
}

bool demangle_old_operator_name(std::string_view name, demangle_text &output, std::int32_t options) {
  output.clear();
  demangle_work work;
  work.options = options;
  demangle_old_set_budget(work, name.size());
  bool ok = operator_text(work, name, output);
  demangle_old_release_scratch(work);
  demangle_old_release_work(&work);
  return ok;
}

void demangle_old_append_embedded(const demangle_work &work, std::string_view characters, demangle_text &result) {
  std::string name(characters);
  char *text = nullptr;
  if (embedded_nesting < kMaxEmbeddedNesting) {
    ++embedded_nesting;
    text = demangle_name(name.c_str(), work.options);
    --embedded_nesting;
  }
  if (text != nullptr) {
    demangle_text_append(result, text);
    std::free(text);
  } else {
    demangle_text_append(result, characters);
  }
}
