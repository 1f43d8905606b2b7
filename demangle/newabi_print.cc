// The current-ABI printer: the output buffer, the walk over the component
// tree, and the rules for names and templates.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "demangle/demangle.h"
#include "demangle/newabi_printer.h"
#include "support/chars.h"

namespace {

using Comp = demangle_v3_component;

// No ordinary name nests this deep, costs this much work or prints this much
// text; a tree that does is refused instead of exhausting the stack or time.
constexpr int kMaxPrintDepth = 1000;
// 1ul << 22 is 4194304 steps. v3_print, the list loop and the pack search all draw on this one
// budget through v3_count_step, so a tree with heavily shared parts is stopped by total work even
// when it is shallow.
constexpr unsigned long kMaxSteps = 1ul << 22;
// Counted in buffer flushes, not characters: 1048576 / 255 gives 4112, so the flush after that
// fails the print.
constexpr unsigned long kMaxChunks = (1ul << 20) / 255;
constexpr long kMaxCopiedTemplates = 1l << 16;

// The kinds printed as a fixed text followed by their left operand.
const char *prefix_text(V3Kind kind) {
  // A null result tells print_component that the kind has a rule of its own in the big switch. A
  // kind listed here prints its left operand and ignores the right one.
  switch (kind) {
    case V3K_VTABLE: return "vtable for ";
    case V3K_VTT: return "VTT for ";
    case V3K_TYPEINFO: return "typeinfo for ";
    case V3K_TYPEINFO_NAME: return "typeinfo name for ";
    case V3K_TYPEINFO_FN: return "typeinfo fn for ";
    case V3K_THUNK: return "non-virtual thunk to ";
    case V3K_VIRTUAL_THUNK: return "virtual thunk to ";
    case V3K_COVARIANT_THUNK: return "covariant return thunk to ";
    case V3K_JAVA_CLASS: return "java Class for ";
    case V3K_GUARD: return "guard variable for ";
    case V3K_TLS_INIT: return "TLS init function for ";
    case V3K_TLS_WRAPPER: return "TLS wrapper function for ";
    case V3K_HIDDEN_ALIAS: return "hidden alias for ";
    case V3K_TRANSACTION_CLONE: return "transaction clone for ";
    case V3K_NONTRANSACTION_CLONE: return "non-transaction clone for ";
    case V3K_GLOBAL_CTORS: return "global constructors keyed to ";
    case V3K_GLOBAL_DTORS: return "global destructors keyed to ";
    case V3K_JAVA_RESOURCE: return "java resource ";
    default: return nullptr;
  }
}

// A Java identifier: "__U" hex digits '_' stands for one character.
void print_java_identifier(demangle_v3_printer *p, const char *name, int length) {
  const char *end = name + length;
  for (const char *s = name; s < end; ++s) {
    // Needs at least one character after "__U". For "__U41_" the digits give 4 * 16 + 1 = 65, so
    // the six characters print as 'A'.
    if (end - s > 3 && s[0] == '_' && s[1] == '_' && s[2] == 'U') {
      unsigned long c = 0;
      const char *q = s + 3;
      for (; q < end; ++q) {
        unsigned char digit = hex_value_table[static_cast<unsigned char>(*q)];
        if (digit == HEX_NOT_A_DIGIT) break;
        c = c * 16 + digit;
        // Stopping at 256 keeps c from overflowing on a long run of digits. In "__U100_" the loop
        // breaks while q still points at the last '0', the test for '_' fails and the text is
        // printed unchanged.
        if (c >= 256) break;
      }
      // At least one digit, and never a NUL inside the result string.
      if (q < end && *q == '_' && q > s + 3 && c > 0 && c < 256) {
        v3_append(p, static_cast<char>(c));
        // q is at the closing '_'; the loop's own increment then steps past it.
        s = q;
        continue;
      }
    }
    // Also reached when an escape is malformed: just this one character is copied and scanning
    // resumes at the next, so no input is dropped.
    v3_append(p, *s);
  }
}

void print_scope_separator(demangle_v3_printer *p, std::int32_t options) {
  if ((options & DEMANGLE_OPT_JAVA) != 0)
    v3_append(p, '.');
  else
    v3_append(p, "::");
}

// The closing '>' of a template argument list, kept apart from a '>' that
// ends the last argument; the opening '<' likewise after "operator<".
void print_template_args(demangle_v3_printer *p, std::int32_t options, Comp *args) {
  // With last_char the check works even when the previous character has already been flushed out
  // of the buffer. The results look like "operator< <int>" and "A<B<int> >".
  if (p->last_char == '<') v3_append(p, ' ');
  v3_append(p, '<');
  v3_print(p, options, args);
  if (p->last_char == '>') v3_append(p, ' ');
  v3_append(p, '>');
}

void print_template(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  Comp *hold_current = p->current_template;
  demangle_v3_print_mod *hold_modifiers = p->modifiers;
  // Recorded for print_conversion, which needs the enclosing template to resolve parameters named
  // in a conversion operator's target type. Both held values must be put back before returning,
  // since the caller goes on printing with them.
  p->current_template = dc;
  p->modifiers = nullptr;  // modifiers never enter a template's arguments
  Comp *name = v3_left(dc);
  // In Java style the array template prints as its argument followed by "[]", without its name or
  // angle brackets. The length is compared first, so memcmp reads no further than the name's six
  // characters.
  if ((options & DEMANGLE_OPT_JAVA) != 0 && name != nullptr && name->kind == V3K_NAME &&
      name->u.name.length == 6 && std::memcmp(name->u.name.text, "JArray", 6) == 0) {
    v3_print(p, options, v3_right(dc));
    v3_append(p, "[]");
  } else {
    v3_print(p, options, name);
    print_template_args(p, options, v3_right(dc));
  }
  p->modifiers = hold_modifiers;
  p->current_template = hold_current;
}

void print_template_param(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  // Inside a lambda's parameter list a template parameter stands for a generic parameter, so no
  // template scope is consulted. Number 0 prints as "auto:1".
  if (p->lambda_depth != 0) {
    v3_append(p, "auto:");
    v3_append_number(p, static_cast<long>(dc->u.number) + 1);
    return;
  }
  Comp *arg = v3_lookup_template_argument(p, dc);
  // When the argument is a pack, pack_index picks the element for the current round of a pack
  // expansion. A negative index, as set by print_fold, leaves the whole list in place and prints
  // it separated by commas.
  if (arg != nullptr && arg->kind == V3K_TEMPLATE_ARG_LIST && p->pack_index >= 0)
    arg = v3_index_template_argument(arg, p->pack_index);
  // Covers both a failed lookup and a pack with fewer elements than the index asks for.
  if (arg == nullptr) {
    v3_fail(p);
    return;
  }
  // The argument may itself name parameters of an outer template.
  demangle_v3_print_template *hold = p->templates;
  // hold can't be null here, because the lookup returns null when there is no template scope.
  // Without this step an argument that is itself parameter 0 would resolve to itself again instead
  // of to the outer template's argument.
  p->templates = hold->next;
  v3_print(p, options, arg);
  p->templates = hold;
}

void print_conversion(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  // The new scope record lives in this stack frame and is linked into p->templates, so each path
  // must unlink it before returning.
  demangle_v3_print_template outer{p->templates, p->current_template};
  bool pushed = p->current_template != nullptr;
  if (pushed) p->templates = &outer;
  Comp *target = v3_left(dc);
  // A target that isn't a template, such as a plain type or a parameter, is printed whole while
  // the enclosing template's scope is in force.
  if (target == nullptr || target->kind != V3K_TEMPLATE) {
    v3_print(p, options, target);
    if (pushed) p->templates = outer.next;
    return;
  }
  v3_print(p, options, v3_left(target));
  // The scope is removed between the name and the arguments: the target's name is resolved with
  // the enclosing template pushed, its argument list with the scopes that were in force on entry.
  if (pushed) p->templates = outer.next;
  print_template_args(p, options, v3_right(target));
}

// An argument list, element after element; the separator before elements
// that print nothing (empty packs) at the end of the list is taken back.
void print_list(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  // Both list kinds share this loop; remembering the first node's kind keeps it from running on
  // into a list of the other kind.
  const V3Kind kind = dc->kind;
  int pending = 0;  // separators appended since anything else was printed
  unsigned long pending_flush = p->flush_count;
  for (Comp *node = dc;;) {
    std::size_t len = p->len;
    unsigned long flushes = p->flush_count;
    // A node with a null left operand is an empty list and prints nothing. Passing the null to
    // v3_print would fail the whole name.
    if (v3_left(node) != nullptr) v3_print(p, options, v3_left(node));
    // Length alone can't show whether something was printed, because a flush resets it to zero;
    // the flush count settles that case.
    if (p->len != len || p->flush_count != flushes) pending = 0;
    Comp *next = v3_right(node);
    if (next == nullptr || p->failed) break;
    // Flushes early so that both characters of ", " land in the same buffer. Text handed to the
    // sink can't be taken back, so a separator split across two buffers could not be removed.
    if (p->len >= 254) v3_flush(p);
    v3_append(p, ", ");
    // Separators from before the flush are already with the sink. The count starts again with the
    // one just appended.
    if (p->flush_count != pending_flush) {
      pending = 0;
      pending_flush = p->flush_count;
    }
    ++pending;
    // A right operand of another kind is the last element rather than another list node, so it is
    // printed whole and ends the walk.
    if (next->kind != kind) {
      len = p->len;
      flushes = p->flush_count;
      v3_print(p, options, next);
      if (p->len != len || p->flush_count != flushes) pending = 0;
      break;
    }
    // The walk along the right operands doesn't pass through v3_print, so each node has to be
    // charged here. This also ends a list that loops back on itself.
    if (!v3_count_step(p)) return;
    node = next;
  }
  // For int followed by two empty packs the buffer holds "int, , " with pending at 2, and removing
  // 4 characters leaves "int". The flush test guarantees that those characters are still in the
  // buffer.
  if (pending > 0 && p->flush_count == pending_flush) p->len -= 2 * static_cast<std::size_t>(pending);
}

void print_operator(demangle_v3_printer *p, const demangle_v3_operator_info *op) {
  v3_append(p, "operator");
  // A word needs a blank after "operator", as in "operator new", while a symbol follows directly,
  // as in "operator+".
  if ((char_class_table[static_cast<unsigned char>(op->text[0])] & CHAR_LOWER) != 0) v3_append(p, ' ');
  int len = op->length;
  // Some table texts may end in a blank that separates them from an operand; it is dropped in a
  // name. print_expr_op in the expression printer keeps it.
  if (len > 0 && op->text[len - 1] == ' ') --len;
  v3_append(p, op->text, static_cast<std::size_t>(len));
}

void print_fixed_point(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  if (dc->u.fixed.sat) v3_append(p, "_Sat ");
  Comp *length = dc->u.fixed.length;
  // The length type is left out when it is plain int, recognised by the address of its table row,
  // so builtin components must point into that table. A null length reaches v3_print and fails the
  // name.
  if (length == nullptr || length->kind != V3K_BUILTIN ||
      length->u.builtin != &demangle_v3_builtin_type_table['i' - 'a']) {
    v3_print(p, options, length);
    v3_append(p, ' ');
  }
  v3_append(p, dc->u.fixed.accum ? "_Accum" : "_Fract");
}

// Called by v3_print alone, which has already checked for null, depth and re-entry. Operands must
// be printed through v3_print again, not by calling this directly, or those checks are lost.
void print_component(demangle_v3_printer *p, std::int32_t options, Comp *dc) {
  if (const char *text = prefix_text(dc->kind)) {
    v3_append(p, text);
    v3_print(p, options, v3_left(dc));
    return;
  }
  switch (dc->kind) {
    case V3K_NAME:
      if ((options & DEMANGLE_OPT_JAVA) != 0)
        print_java_identifier(p, dc->u.name.text, dc->u.name.length);
      else
        v3_append(p, dc->u.name.text, static_cast<std::size_t>(dc->u.name.length));
      return;
    case V3K_STD_TEXT:
      v3_append(p, dc->u.name.text, static_cast<std::size_t>(dc->u.name.length));
      return;
    case V3K_QUAL_NAME:
    case V3K_LOCAL_NAME: {
      v3_print(p, options, v3_left(dc));
      print_scope_separator(p, options);
      Comp *right = v3_right(dc);
      // The default-argument record is unpacked here because it has no case of its own in this
      // switch. Number 0 prints as "{default arg#1}::", followed by the entity inside that
      // argument.
      if (right != nullptr && right->kind == V3K_DEFAULT_ARG) {
        v3_append(p, "{default arg#");
        v3_append_number(p, static_cast<long>(right->u.numbered.number) + 1);
        v3_append(p, "}::");
        right = right->u.numbered.sub;
      }
      v3_print(p, options, right);
      return;
    }
    case V3K_TYPED_NAME:
      v3_print_typed_name(p, options, dc);
      return;
    case V3K_TEMPLATE:
      print_template(p, options, dc);
      return;
    case V3K_TEMPLATE_PARAM:
      print_template_param(p, options, dc);
      return;
    case V3K_FUNCTION_PARAM:
      // Number 0 is the object parameter; other numbers print as they are, without the + 1 used
      // for template parameters and lambdas.
      if (dc->u.number == 0) {
        v3_append(p, "this");
      } else {
        v3_append(p, "{parm#");
        v3_append_number(p, dc->u.number);
        v3_append(p, '}');
      }
      return;
    case V3K_CTOR:
      v3_print(p, options, dc->u.xtor.name);
      return;
    case V3K_DTOR:
      v3_append(p, '~');
      v3_print(p, options, dc->u.xtor.name);
      return;
    case V3K_CONSTRUCTION_VTABLE:
      v3_append(p, "construction vtable for ");
      v3_print(p, options, v3_left(dc));
      v3_append(p, "-in-");
      v3_print(p, options, v3_right(dc));
      return;
    case V3K_REFTEMP:
      v3_append(p, "reference temporary #");
      // The operands print in reverse order: the number on the right comes first, then the
      // variable on the left.
      v3_print(p, options, v3_right(dc));
      v3_append(p, " for ");
      v3_print(p, options, v3_left(dc));
      return;
    case V3K_COMPOUND_NAME:
      v3_print(p, options, v3_left(dc));
      v3_print(p, options, v3_right(dc));
      return;
    case V3K_CHARACTER:
      v3_append(p, static_cast<char>(dc->u.character));
      return;
    case V3K_NUMBER:
      v3_append_number(p, dc->u.number);
      return;
    case V3K_BUILTIN:
      if ((options & DEMANGLE_OPT_JAVA) != 0)
        v3_append(p, dc->u.builtin->java_name, static_cast<std::size_t>(dc->u.builtin->java_length));
      else
        v3_append(p, dc->u.builtin->name, static_cast<std::size_t>(dc->u.builtin->length));
      return;
    case V3K_VENDOR_TYPE:
      v3_print(p, options, v3_left(dc));
      return;
    case V3K_DECLTYPE:
      v3_append(p, "decltype (");
      v3_print(p, options, v3_left(dc));
      v3_append(p, ')');
      return;
    case V3K_LAMBDA:
      v3_append(p, "{lambda(");
      // A counter rather than a flag, so that leaving a nested lambda doesn't end the special
      // treatment of parameters in the outer one.
      ++p->lambda_depth;
      v3_print(p, options, dc->u.numbered.sub);
      --p->lambda_depth;
      v3_append(p, ")#");
      v3_append_number(p, static_cast<long>(dc->u.numbered.number) + 1);
      v3_append(p, '}');
      return;
    case V3K_UNNAMED_TYPE:
      v3_append(p, "{unnamed type#");
      v3_append_number(p, static_cast<long>(dc->u.number) + 1);
      v3_append(p, '}');
      return;
    case V3K_ABI_TAG:
      v3_print(p, options, v3_left(dc));
      v3_append(p, "[abi:");
      v3_print(p, options, v3_right(dc));
      v3_append(p, ']');
      return;
    case V3K_CLONE:
      v3_print(p, options, v3_left(dc));
      v3_append(p, " [clone ");
      v3_print(p, options, v3_right(dc));
      v3_append(p, ']');
      return;
    case V3K_FIXED_POINT:
      print_fixed_point(p, options, dc);
      return;
    case V3K_ARG_LIST:
    case V3K_TEMPLATE_ARG_LIST:
      print_list(p, options, dc);
      return;
    case V3K_BRACED_INIT:
      // The type in front of the braces is optional; a plain "{...}" has a null left operand.
      if (v3_left(dc) != nullptr) v3_print(p, options, v3_left(dc));
      v3_append(p, '{');
      v3_print(p, options, v3_right(dc));
      v3_append(p, '}');
      return;
    case V3K_OPERATOR:
      print_operator(p, dc->u.op);
      return;
    case V3K_EXT_OPERATOR:
      v3_append(p, "operator ");
      v3_print(p, options, dc->u.ext_operator.name);
      return;
    case V3K_CONVERSION:
      v3_append(p, "operator ");
      print_conversion(p, options, dc);
      return;
    case V3K_FUNCTION_TYPE:
      v3_print_function_type(p, options, dc);
      return;
    case V3K_ARRAY_TYPE:
      v3_print_array_type(p, options, dc);
      return;
    case V3K_RESTRICT: case V3K_VOLATILE: case V3K_CONST:
    case V3K_RESTRICT_THIS: case V3K_VOLATILE_THIS: case V3K_CONST_THIS:
    case V3K_REF_THIS: case V3K_RVALUE_REF_THIS: case V3K_VENDOR_QUAL:
    case V3K_POINTER: case V3K_REFERENCE: case V3K_RVALUE_REFERENCE:
    case V3K_COMPLEX: case V3K_IMAGINARY: case V3K_TRANSACTION_SAFE:
    case V3K_NOEXCEPT: case V3K_THROW_SPEC: case V3K_MEMBER_POINTER: case V3K_VECTOR:
      v3_print_modifier_component(p, options, dc);
      return;
    case V3K_NULLARY: case V3K_UNARY: case V3K_BINARY: case V3K_TRINARY:
    case V3K_LITERAL: case V3K_LITERAL_NEG: case V3K_PACK_EXPANSION:
      v3_print_expression(p, options, dc);
      return;
    default:
      // Casts, operand records and default-argument scopes appear only inside
      // their parents; anything else is not a component.
      v3_fail(p);
      return;
  }
}

// Working-space counts: references to template parameters (each may save a
// scope) and templates (each saved scope copies the template stack). A
// shared component is counted once.
struct SpaceCount {
  long ref_params = 0;
  long templates = 0;
  bool too_deep = false;
};

// Runs twice over the same tree: first to count and mark components, then with clear set to remove
// the marks. The mark ends the walk at anything already visited, so shared parts cost one visit
// and a cycle terminates.
void count_space(Comp *dc, SpaceCount *count, int depth, bool clear) {
  while (dc != nullptr && dc->counted != (clear ? 0 : 1)) {
    if (depth > kMaxPrintDepth) {
      count->too_deep = true;
      // The clearing pass must carry on here, because a component met too deep on one path may
      // have been marked through a shallower one. Components left unmarked stop it by the loop
      // condition.
      if (!clear) return;
    }
    dc->counted = clear ? 0 : 1;
    Comp *next = nullptr;
    switch (dc->kind) {
      // These kinds hold no child components. They must return before the default case, which
      // would read their data as left and right operands.
      case V3K_NAME: case V3K_STD_TEXT: case V3K_OPERATOR: case V3K_BUILTIN: case V3K_TEMPLATE_PARAM:
      case V3K_FUNCTION_PARAM: case V3K_NUMBER: case V3K_CHARACTER: case V3K_UNNAMED_TYPE:
        return;
      case V3K_CTOR: case V3K_DTOR:
        next = dc->u.xtor.name;
        break;
      case V3K_EXT_OPERATOR:
        next = dc->u.ext_operator.name;
        break;
      case V3K_FIXED_POINT:
        next = dc->u.fixed.length;
        break;
      case V3K_LAMBDA: case V3K_DEFAULT_ARG:
        next = dc->u.numbered.sub;
        break;
      default:
        if (dc->kind < 0 || dc->kind >= kV3KindCount) return;
        if (!clear) {
          if (dc->kind == V3K_TEMPLATE) ++count->templates;
          // Counts just a reference applied directly to a template parameter, as in T&; a
          // reference to any other type adds nothing.
          if ((dc->kind == V3K_REFERENCE || dc->kind == V3K_RVALUE_REFERENCE) && v3_left(dc) != nullptr &&
              v3_left(dc)->kind == V3K_TEMPLATE_PARAM)
            ++count->ref_params;
        }
        count_space(v3_left(dc), count, depth + 1, clear);
        next = v3_right(dc);
        break;
    }
    dc = next;  // the right operand continues the loop: lists do not nest
  }
}

}  // namespace

// Returns false once the print has failed for any reason, so loops can use it as their condition
// to go on.
bool v3_count_step(demangle_v3_printer *p) {
  if (++p->steps > kMaxSteps) v3_fail(p);
  return p->failed == 0;
}

void v3_flush(demangle_v3_printer *p) {
  // There is room for the terminator because v3_append flushes when one byte is left. last_char is
  // deliberately not reset, since the '<' and '>' spacing checks look back across the flush.
  p->buf[p->len] = '\0';
  p->sink(p->buf, p->len, p->opaque);
  p->len = 0;
  if (++p->flush_count > kMaxChunks) v3_fail(p);
}

void v3_append(demangle_v3_printer *p, char c) {
  if (p->len == sizeof p->buf - 1) v3_flush(p);
  p->buf[p->len++] = c;
  p->last_char = c;
}

void v3_append(demangle_v3_printer *p, const char *text, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) v3_append(p, text[i]);
}

void v3_append(demangle_v3_printer *p, const char *text) { v3_append(p, text, std::strlen(text)); }

void v3_append_number(demangle_v3_printer *p, long n) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator, so 24
  // bytes are enough.
  char digits[24];
  int len = std::snprintf(digits, sizeof digits, "%ld", n);
  v3_append(p, digits, static_cast<std::size_t>(len));
}

// Index 1 on a list of two moves one node, reaches 0 and returns the second element. A negative
// index breaks at the first node with index still nonzero and gives null, as does an index past
// the end.
demangle_v3_component *v3_index_template_argument(demangle_v3_component *list, int index) {
  Comp *a = list;
  for (; a != nullptr; a = v3_right(a)) {
    if (a->kind != V3K_TEMPLATE_ARG_LIST) return nullptr;
    if (index <= 0) break;
    --index;
  }
  if (index != 0 || a == nullptr) return nullptr;
  return v3_left(a);
}

demangle_v3_component *v3_lookup_template_argument(demangle_v3_printer *p, const demangle_v3_component *param) {
  if (p->templates == nullptr) {
    v3_fail(p);
    return nullptr;
  }
  // Parameters are resolved against the innermost scope only; callers that need an outer one must
  // move p->templates first. The template's right operand is its argument list.
  Comp *arg = v3_index_template_argument(v3_right(p->templates->tmpl), param->u.number);
  if (arg == nullptr) v3_fail(p);
  return arg;
}

void v3_print(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  if (dc == nullptr) {
    v3_fail(p);
    return;
  }
  if (p->failed || !v3_count_step(p)) return;
  // A component may be entered once more while it is still being printed, since resolving a
  // template parameter can legitimately lead back to it. The third nested entry is taken as a
  // cycle and fails.
  if (dc->printing > 1 || p->depth >= kMaxPrintDepth) {
    v3_fail(p);
    return;
  }
  // The record is a local linked into p->stack, so it must be unlinked before this function
  // returns. The print functions report failure through p->failed and return normally, so the
  // lines after the call restore all three values.
  demangle_v3_print_stack self{dc, p->stack};
  p->stack = &self;
  ++dc->printing;
  ++p->depth;
  print_component(p, options, dc);
  --p->depth;
  --dc->printing;
  p->stack = self.parent;
}

// Returns 1 on success and 0 on failure. Text goes to the sink in pieces while printing, so the
// sink may have received part of a name before a failure is known; the caller must discard it when
// the result is 0.
int demangle_v3_print_tree_to_sink(std::int32_t options, demangle_v3_component *root, demangle_v3_sink sink,
                                   void *opaque) {
  SpaceCount count;
  count_space(root, &count, 0, false);
  count_space(root, &count, 0, true);

  demangle_v3_printer p{};
  p.sink = sink;
  p.opaque = opaque;
  // Marked as failed before printing starts, so v3_print returns at once.
  if (count.too_deep) v3_fail(&p);
  long scopes = count.ref_params > 0 ? count.ref_params : 1;
  // Three references to parameters and four templates reserve 3 * 4 = 12 copies. Both sizes are
  // raised to at least 1, so the arrays are never empty.
  long copies = count.ref_params * count.templates;
  if (copies < 1) copies = 1;
  // Every saved scope copies the template stack in force; a hostile tree
  // asks for more than any real name, and running out fails the print.
  if (copies > kMaxCopiedTemplates) copies = kMaxCopiedTemplates;
  std::unique_ptr<demangle_v3_saved_scope[]> saved_scopes(
      new (std::nothrow) demangle_v3_saved_scope[static_cast<std::size_t>(scopes)]);
  std::unique_ptr<demangle_v3_print_template[]> copy_templates(
      new (std::nothrow) demangle_v3_print_template[static_cast<std::size_t>(copies)]);
  // On this path the sink has not been called at all.
  if (saved_scopes == nullptr || copy_templates == nullptr) return 0;
  p.saved_scopes = saved_scopes.get();
  p.num_saved_scopes = static_cast<int>(scopes);
  p.copy_templates = copy_templates.get();
  p.num_copy_templates = static_cast<int>(copies);

  v3_print(&p, options, root);
  // The last piece bypasses v3_flush and is sent even when it is empty, so the sink gets at least
  // one call whenever the arrays were allocated.
  p.buf[p.len] = '\0';
  sink(p.buf, p.len, opaque);
  return p.failed == 0;
}
