// The declaration part of an old-style name (class, qualifiers, template
// arguments, parameter list and return type after the entity's own name) and
// the ARM-style class names with their template forms.

#include <optional>
#include <string>

#include "demangle/oldstyle_grammar.h"

namespace {

// Restores the option word that a template argument list widened.
class options_hold {
 public:
  explicit options_hold(demangle_work &work) : work_(work), saved_(work.options) {
    work.options |= DEMANGLE_OPT_PARAMS;  // template arguments always print their types
  }
  ~options_hold() { work_.options = saved_; }
  options_hold(const options_hold &) = delete;
  options_hold &operator=(const options_hold &) = delete;

 private:
  demangle_work &work_;
  std::int32_t saved_;
};

void mark_template_start(demangle_work &work, const demangle_text &result) {
  if (work.template_start == -1) work.template_start = static_cast<int>(result.length());
}

// One HP template argument: 'T' type, 'U'/'S' integer literal, 'A' address.
bool hp_argument(demangle_work &work, demangle_cursor &cursor, demangle_text &arg) {
  char c = cursor.peek();
  if (c == 'T') {
    cursor.skip();
    return demangle_old_type(work, cursor, arg) != DEMANGLE_KIND_FAILURE;
  }
  if (c == 'U' || c == 'S') {
    cursor.skip();
    if (cursor.peek() == 'M') {
      cursor.skip();
      demangle_text_append(arg, "-2147483648");
      return true;
    }
    if (cursor.peek() == 'N') {
      demangle_text_append(arg, "-");
      cursor.skip();
    } else if (cursor.peek() == 'P') {
      cursor.skip();
    }
    while (demangle_old_is_digit(cursor.peek())) {
      demangle_text_append_n(arg, cursor.p, 1);
      cursor.skip();
    }
    if (c == 'U') demangle_text_append(arg, "U");
    return true;
  }
  if (c == 'A') {
    cursor.skip();
    int n = demangle_old_read_count(cursor);
    if (n < 1 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
    demangle_text_append(arg, "&");
    demangle_old_append_embedded(work, cursor.rest().substr(0, static_cast<std::size_t>(n)), arg);
    cursor.skip(static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// HP: the class name (up to a '<' in it), 'X', the arguments up to '_'.
void hp_template(demangle_work &work, demangle_cursor &cursor, std::size_t n, demangle_text &result) {
  std::string_view name = cursor.rest().substr(0, n);
  demangle_text_append(result, name.substr(0, name.find('<')));
  cursor.skip(n + 1);
  mark_template_start(work, result);
  options_hold hold(work);
  demangle_text_append(result, "<");
  while (!cursor.at_end() && cursor.peek() != '_') {
    demangle_text arg;
    if (!hp_argument(work, cursor, arg)) break;
    demangle_text_append_text(result, arg);
    if (cursor.at_end() || cursor.peek() == '_') break;
    demangle_text_append(result, ",");
  }
  demangle_text_append(result, ">");
  if (cursor.peek() == '_') cursor.skip();
}

struct parameterized {
  std::size_t anchor;     // where the plain name ends
  std::size_t arguments;  // where the argument list begins
};

// A parameterized name: an anchor, then a count that spans exactly from a '_'
// after it to the end of the name.
std::optional<parameterized> find_parameters(const demangle_work &work, std::string_view name) {
  auto qualifies = [&](std::size_t anchor, std::size_t anchor_length) -> std::optional<parameterized> {
    if (anchor == std::string_view::npos) return std::nullopt;
    demangle_cursor count_at(name.substr(anchor + anchor_length));
    int count = demangle_old_read_count(count_at);
    if (count < 0) return std::nullopt;
    auto after = static_cast<std::size_t>(count_at.p - name.data());
    if (name.size() - after != static_cast<std::size_t>(count) || count_at.peek() != '_') return std::nullopt;
    return parameterized{anchor, after + 1};
  };
  if (old_style(work, kOldArmHp))
    if (auto found = qualifies(name.find("__pt__"), 6)) return found;
  if (old_style(work, kOldAutoEdg)) {
    std::size_t anchor = name.find("__tm__");
    if (anchor == std::string_view::npos) anchor = name.find("__ps__");
    if (anchor == std::string_view::npos) anchor = name.find("__pt__");
    if (anchor != std::string_view::npos) return qualifies(anchor, 6);
    return qualifies(name.find("__S"), 3);
  }
  return std::nullopt;
}

// One argument of a parameterized name: "X" type "L" literal, "L" literal,
// or a type. Answers false when the list ends at it.
bool parameter_argument(demangle_work &work, demangle_cursor &args, demangle_text &arg) {
  if (args.peek() == 'X') {
    args.skip();
    demangle_text type;
    if (demangle_old_type(work, args, type) == DEMANGLE_KIND_FAILURE) return false;
    demangle_text_append(arg, "(");
    demangle_text_append_text(arg, type);
    demangle_text_append(arg, ")");
    if (args.peek() != 'L') return false;
    args.skip();
    return demangle_old_copy_number(args, arg);
  }
  if (args.peek() == 'L') {
    args.skip();
    return demangle_old_copy_number(args, arg);
  }
  return demangle_old_type(work, args, arg) != DEMANGLE_KIND_FAILURE;
}

// Answers false when an argument made no progress: then nothing more is
// read and the cursor stays at the name.
bool parameterized_template(demangle_work &work, std::string_view name, const parameterized &where,
                            demangle_text &result) {
  demangle_text_append(result, name.substr(0, where.anchor));
  mark_template_start(work, result);
  options_hold hold(work);
  demangle_text_append(result, "<");
  demangle_cursor args(name.data() + where.arguments, name.data() + name.size());
  while (!args.at_end()) {
    demangle_text arg;
    const char *before = args.p;
    bool ok = parameter_argument(work, args, arg);
    if (ok && args.p == before) return false;
    if (!ok) break;
    demangle_text_append_text(result, arg);
    demangle_text_append(result, ",");
  }
  if (args.at_end() && result.last() == ',') result.truncate(result.length() - 1);
  demangle_text_append(result, ">");
  return true;
}

// A class name read in the declaration: it names the scope of the entity and,
// for a pending constructor or destructor, the entity itself.
bool declared_class(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  int slot = demangle_old_new_b_slot(work);
  demangle_text name;
  if (!demangle_old_class_name(work, cursor, name)) return false;
  if ((work.constructors & 1) || (work.destructors & 1)) {
    std::size_t cut = name.length();
    if (work.template_start > 0 && static_cast<std::size_t>(work.template_start) < cut)
      cut = static_cast<std::size_t>(work.template_start);
    demangle_text_prepend_n(result, name.start, cut);
    if (work.destructors & 1) {
      demangle_text_prepend(result, "~");
      work.destructors -= 1;
    } else {
      work.constructors -= 1;
    }
  }
  demangle_old_remember_k(work, name.start, name.length());
  demangle_old_set_b_slot(work, name.start, name.length(), slot);
  demangle_text_prepend(result, demangle_old_scope(work));
  demangle_text_prepend_n(result, name.start, name.length());
  return true;
}

// A template class in the declaration: its scope, and the entity's name when
// it is the class's constructor or destructor.
bool declared_template(demangle_work &work, demangle_cursor &cursor, demangle_text &result, const char *start) {
  demangle_text name, raw;
  if (!demangle_old_template(work, cursor, name, &raw, true, true)) return false;
  demangle_old_remember_type(work, start, static_cast<std::size_t>(cursor.p - start));
  demangle_text_append(name, demangle_old_scope(work));
  demangle_text_prepend_n(result, name.start, name.length());
  if (work.destructors & 1) {
    demangle_text_append(result, "~");
    demangle_text_append_text(result, raw);
    work.destructors -= 1;
  }
  if ((work.constructors & 1) || (work.destructors & 1)) {
    demangle_text_append_text(result, raw);
    work.constructors -= 1;
  }
  return true;
}

}  // namespace

bool demangle_old_class_name(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  int n = demangle_old_read_count(cursor);
  if (n < 0 || static_cast<std::size_t>(n) > cursor.remaining()) return false;
  demangle_old_arm_template(work, cursor, static_cast<std::size_t>(n), result);
  return true;
}

void demangle_old_arm_template(demangle_work &work, demangle_cursor &cursor, std::size_t n, demangle_text &result) {
  if (old_style(work, DEMANGLE_STYLE_HP) && cursor.peek(n) == 'X') {
    hp_template(work, cursor, n, result);
    return;
  }
  std::string_view name = cursor.rest().substr(0, n);
  if (auto where = find_parameters(work, name)) {
    if (!parameterized_template(work, name, *where, result)) return;
  } else if (demangle_old_is_anonymous_namespace(name)) {
    demangle_text_append(result, "{anonymous}");
  } else {
    if (work.template_start == -1) work.template_start = 0;
    demangle_text_append(result, name);
  }
  cursor.skip(n);
}

bool demangle_old_declaration(demangle_work &work, demangle_cursor &cursor, demangle_text &result) {
  const bool auto_vok = old_style(work, kOldAutoVok);
  bool ok = true;
  bool function_read = false;
  bool expect_function = false;  // the parameter list follows this step
  bool expect_return = false;    // a template function's return type may follow
  const char *member_start = nullptr;  // where this member's qualifiers or name began

  while (ok && !cursor.at_end()) {
    char c = cursor.peek();
    switch (c) {
      case 'Q':
      case 'K': {
        const char *start = cursor.p;
        ok = demangle_old_qualified(work, cursor, result, true, false);
        if (ok && c == 'Q') demangle_old_remember_type(work, start, static_cast<std::size_t>(cursor.p - start));
        expect_function = auto_vok;
        member_start = nullptr;
        break;
      }
      case 'S':
        if (member_start == nullptr) member_start = cursor.p;
        cursor.skip();
        work.static_member = true;
        break;
      case 'C':
      case 'V':
      case 'u':
        work.qualifiers |= demangle_old_qualifier_bit(c);
        if (member_start == nullptr) member_start = cursor.p;
        cursor.skip();
        break;
      case 'L':
        if (old_style(work, DEMANGLE_STYLE_HP)) {
          // A local class: "L", digits, '_'.
          std::size_t underscore = cursor.rest().find('_');
          ok = underscore != std::string_view::npos;
          if (ok) cursor.skip(underscore + 1);
        } else {
          ok = false;
        }
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        if (member_start == nullptr) member_start = cursor.p;
        work.template_start = -1;
        ok = declared_class(work, cursor, result);
        if (ok) demangle_old_remember_type(work, member_start, static_cast<std::size_t>(cursor.p - member_start));
        if (old_style(work, kOldAutoVokEdg) && cursor.peek() != 'F') expect_function = true;
        member_start = nullptr;
        break;
      }
      case 'B': {
        demangle_text type;
        ok = demangle_old_type(work, cursor, type) != DEMANGLE_KIND_FAILURE;
        if (ok) {
          demangle_text_append(type, demangle_old_scope(work));
          demangle_text_prepend_n(result, type.start, type.length());
        }
        member_start = nullptr;
        expect_function = true;
        break;
      }
      case 'F':
        member_start = nullptr;
        function_read = true;
        cursor.skip();
        if (old_style(work, kOldLucidArmHpEdg)) demangle_old_forget_types(work);
        ok = demangle_old_arguments(work, cursor, result);
        if (ok && old_style(work, kOldAutoEdg) && cursor.peek() == '_') {
          // The return type is part of the mangling but not of the text.
          cursor.skip();
          demangle_text ignored;
          ok = demangle_old_type(work, cursor, ignored) != DEMANGLE_KIND_FAILURE;
        }
        break;
      case 't': {
        const char *start = member_start != nullptr ? member_start : cursor.p;
        ok = declared_template(work, cursor, result, start);
        member_start = nullptr;
        expect_function = true;
        break;
      }
      case '_':
        if (auto_vok && expect_return) {
          cursor.skip();
          demangle_text type;
          ok = demangle_old_type(work, cursor, type) != DEMANGLE_KIND_FAILURE;
          if (!type.empty()) demangle_text_append(type, " ");
          demangle_text_prepend_n(result, type.start, type.length());
        } else if (old_style(work, DEMANGLE_STYLE_HP)) {
          // An alternate entry point number.
          cursor.skip();
          while (demangle_old_is_digit(cursor.peek())) cursor.skip();
        } else {
          ok = false;
        }
        break;
      case 'H':
        if (auto_vok) {
          ok = demangle_old_template(work, cursor, result, nullptr, false, false);
          if (!(work.constructors & 1)) expect_return = true;
          if (cursor.at_end())
            ok = false;
          else
            cursor.skip();
        } else {
          ok = false;
        }
        break;
      default:
        // Under the maker's mangling the parameter list needs no marker.
        if (auto_vok)
          expect_function = true;
        else
          ok = false;
        break;
    }
    if (ok && expect_function) {
      function_read = true;
      if (old_style(work, kOldLucidArmEdg)) demangle_old_forget_types(work);
      ok = demangle_old_arguments(work, cursor, result);
      expect_function = false;
    }
  }

  // Under the maker's mangling a name without parameters is a function
  // taking none; elsewhere it is a data member.
  if (ok && !function_read && auto_vok) ok = demangle_old_arguments(work, cursor, result);
  if (ok && old_option(work, DEMANGLE_OPT_PARAMS)) {
    if (work.static_member) demangle_text_append(result, " static");
    if (work.qualifiers != 0) {
      if (!result.empty()) demangle_text_append(result, " ");
      demangle_text_append(result, demangle_old_qualifier_text(work.qualifiers));
    }
  }
  return ok;
}
