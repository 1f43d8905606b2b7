// The current-ABI printer: declarator syntax. Qualifiers, pointers,
// references, array bounds and parameter lists are pushed on the modifier
// stack while the printer descends, and printed around the declared name by
// whichever component can place them.

#include "demangle/demangle.h"
#include "demangle/newabi_printer.h"

namespace {

using Comp = demangle_v3_component;
using Mod = demangle_v3_print_mod;

// Turns type components into C++ declarator text, part of which stands before the declared name
// and part after it. Modifiers, functions, arrays and typed names link records from their own
// stack frames into p->modifiers, print the type inside, and afterwards write whatever is still
// unmarked. Function and array types reached deeper down walk the pending records through
// v3_print_mod_list, innermost first, and set printed, which is how both sides agree on who writes
// the text. A record also carries the template stack of its push, and p->modifiers must be
// restored before the frame owning the records returns.
bool is_cv(int kind) { return kind == V3K_RESTRICT || kind == V3K_VOLATILE || kind == V3K_CONST; }

// Saves the template stack in force for a reference to a template
// parameter, so that later prints of the same parameter resolve alike.
demangle_v3_saved_scope *save_scope(demangle_v3_printer *p, const Comp *container) {
  if (p->next_saved_scope >= p->num_saved_scopes) {
    v3_fail(p);
    return nullptr;
  }
  demangle_v3_saved_scope *scope = &p->saved_scopes[p->next_saved_scope++];
  scope->container = container;
  demangle_v3_print_template **tail = &scope->templates;
  // The live template records may sit in stack frames that end before this scope is used again, so
  // the chain is copied node by node in the same order. Only the component pointers are shared.
  for (demangle_v3_print_template *src = p->templates; src != nullptr; src = src->next) {
    if (p->next_copy_template >= p->num_copy_templates) {
      v3_fail(p);
      return nullptr;
    }
    demangle_v3_print_template *copy = &p->copy_templates[p->next_copy_template++];
    copy->tmpl = src->tmpl;
    *tail = copy;
    tail = &copy->next;
  }
  *tail = nullptr;
  return scope;
}

// Matches by node address, not by parameter number. Null means that no scope has been saved for
// this node yet.
demangle_v3_saved_scope *find_scope(demangle_v3_printer *p, const Comp *container) {
  for (int i = 0; i < p->next_saved_scope; ++i)
    if (p->saved_scopes[i].container == container) return &p->saved_scopes[i];
  return nullptr;
}

void print_array_part(demangle_v3_printer *p, std::int32_t options, Comp *dc, Mod *mods);

// The parameter part of a function type, with the modifiers M pending.
void print_function_params(demangle_v3_printer *p, std::int32_t options, Comp *dc, Mod *mods) {
  bool need_paren = false;
  bool need_space = false;
  // A pointer or similar modifier must be bracketed, or it would bind to the return type: a
  // pointer to a function taking char and returning int gives "int (*)(char)". The scan ends at
  // the first such modifier or at a record already printed.
  for (Mod *m = mods; m != nullptr && !m->printed && !need_paren; m = m->next) {
    switch (m->mod->kind) {
      case V3K_POINTER: case V3K_REFERENCE: case V3K_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case V3K_RESTRICT: case V3K_VOLATILE: case V3K_CONST: case V3K_VENDOR_QUAL:
      case V3K_COMPLEX: case V3K_IMAGINARY: case V3K_MEMBER_POINTER:
        need_paren = true;
        need_space = true;
        break;
      default:
        break;
    }
  }
  if (need_paren) {
    if (!need_space && p->last_char != '(' && p->last_char != '*') need_space = true;
    if (need_space && p->last_char != ' ') v3_append(p, ' ');
    v3_append(p, '(');
  }
  // The pending modifiers belong to this function, so they are hidden while the parameter types
  // print; otherwise a parameter could place them around itself. The list still arrives through
  // the mods argument.
  Mod *hold = p->modifiers;
  p->modifiers = nullptr;
  // The first pass leaves out function qualifiers such as a const on this; the second pass, after
  // the parameter list, writes them, as in "f(int) const".
  v3_print_mod_list(p, options, mods, false);
  if (need_paren) v3_append(p, ')');
  v3_append(p, '(');
  if (v3_right(dc) != nullptr) v3_print(p, options, v3_right(dc));
  v3_append(p, ')');
  v3_print_mod_list(p, options, mods, true);
  p->modifiers = hold;
}

// The bound of an array type, with the modifiers M pending.
void print_array_part(demangle_v3_printer *p, std::int32_t options, Comp *dc, Mod *mods) {
  bool need_space = true;
  if (mods != nullptr) {
    bool need_paren = false;
    // Only the first unprinted modifier decides. For an array of 2 arrays of 3 int, the inner
    // array finds the outer one pending, which writes " [2]" before the inner "[3]", giving "int
    // [2][3]". A pending pointer gives "int (*) [3]" instead.
    for (Mod *m = mods; m != nullptr; m = m->next) {
      if (m->printed) continue;
      if (m->mod->kind == V3K_ARRAY_TYPE)
        need_space = false;
      else
        need_paren = true;
      break;
    }
    if (need_paren) v3_append(p, " (");
    v3_print_mod_list(p, options, mods, false);
    if (need_paren) v3_append(p, ')');
  }
  if (need_space) v3_append(p, ' ');
  v3_append(p, '[');
  if (v3_left(dc) != nullptr) v3_print(p, options, v3_left(dc));
  v3_append(p, ']');
}

// Reference collapsing for a reference to a template parameter: chooses the
// modifier and the operand printed inside it. Answers false on failure.
bool collapse_reference(demangle_v3_printer *p, Comp *dc, Comp **mod, Comp **inner,
                        demangle_v3_print_template **saved_templates, bool *swapped) {
  Comp *param = *inner;
  demangle_v3_saved_scope *scope = find_scope(p, param);
  if (scope == nullptr) {
    if (save_scope(p, param) == nullptr) return false;
  } else {
    // The saved scope is swapped in only when this print is not already nested inside the same
    // parameter or reference, where the current template stack is the right one. The caller undoes
    // the swap, also on failure.
    bool found = false;
    for (demangle_v3_print_stack *e = p->stack->parent; e != nullptr && !found; e = e->parent)
      found = e->comp == param || e->comp == dc;
    if (!found) {
      *saved_templates = p->templates;
      p->templates = scope->templates;
      *swapped = true;
    }
  }
  Comp *arg = v3_lookup_template_argument(p, param);
  if (arg != nullptr && arg->kind == V3K_TEMPLATE_ARG_LIST && p->pack_index >= 0)
    arg = v3_index_template_argument(arg, p->pack_index);
  if (arg == nullptr) return false;
  // An lvalue reference wins over an rvalue one: T&& with T = int& takes the argument as modifier
  // and prints "int&", while T& with T = int&& keeps its own "&" and only strips the argument's.
  // For a non-reference argument both outputs stay as they were.
  if (arg->kind == V3K_REFERENCE || arg->kind == dc->kind) {
    *mod = arg;
    *inner = v3_left(arg);
  } else if (arg->kind == V3K_RVALUE_REFERENCE) {
    *inner = v3_left(arg);
  }
  return true;
}

}  // namespace

void v3_print_typed_name(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  // The name and its function qualifiers, the name on top.
  Mod entries[4];
  int n = 0;
  Mod *hold_modifiers = p->modifiers;
  p->modifiers = nullptr;
  Comp *name = v3_left(dc);
  while (name != nullptr) {
    // Four records hold the name and at most three qualifiers; a longer chain fails the print.
    if (n >= 4) {
      v3_fail(p);
      p->modifiers = hold_modifiers;
      return;
    }
    entries[n] = Mod{p->modifiers, name, 0, p->templates};
    p->modifiers = &entries[n];
    ++n;
    if (!v3_is_function_qualifier(name->kind)) break;
    name = v3_left(name);
  }
  if (name == nullptr) {
    v3_fail(p);
    p->modifiers = hold_modifiers;
    return;
  }

  // A template function's parameters may name its template parameters; for
  // a local function the template is the local entity under its qualifiers.
  Comp *function = name;
  // The name prints as a whole through v3_print_mod_list, which steps over these inner qualifiers,
  // so they need records of their own to appear after the parameters.
  if (name->kind == V3K_LOCAL_NAME) {
    // The qualifiers of a local function go below the name.
    Comp *local = v3_right(name);
    if (local != nullptr && local->kind == V3K_DEFAULT_ARG) local = local->u.numbered.sub;
    if (local == nullptr) v3_fail(p);
    while (local != nullptr && v3_is_function_qualifier(local->kind) && !p->failed) {
      if (n >= 4) {
        v3_fail(p);
        break;
      }
      // The name moves up one slot and the qualifier takes its old one, whose next link is kept.
      // With only the name in entries[0], a const leaves const in entries[0] and the name in
      // entries[1], still on top.
      entries[n] = entries[n - 1];
      entries[n].next = &entries[n - 1];
      p->modifiers = &entries[n];
      entries[n - 1].mod = local;
      entries[n - 1].printed = 0;
      entries[n - 1].templates = p->templates;
      ++n;
      local = v3_left(local);
    }
    function = local;
  }
  demangle_v3_print_template this_template{p->templates, function};
  bool pushed = function != nullptr && function->kind == V3K_TEMPLATE;
  if (pushed) p->templates = &this_template;

  // The type prints first and, if it is a function, places the name from the modifier stack
  // between return type and parameters.
  v3_print(p, options, v3_right(dc));
  if (pushed) p->templates = this_template.next;

  // A type that is no function or array may leave the name unplaced, so it follows here, as in
  // "int x". Counting down takes the name before its qualifiers.
  while (n > 0) {
    --n;
    if (!entries[n].printed) {
      v3_append(p, ' ');
      v3_print_mod_text(p, options, entries[n].mod);
    }
  }
  p->modifiers = hold_modifiers;
}

void v3_print_modifier_component(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  if (is_cv(dc->kind)) {
    // The same qualifier pushed twice (as happens for arrays) prints once.
    for (Mod *m = p->modifiers; m != nullptr; m = m->next) {
      if (m->printed) continue;
      // Only an unbroken run of qualifiers is searched, since one beyond a pointer or other
      // modifier applies to a different level of the type.
      if (!is_cv(m->mod->kind)) break;
      if (m->mod == dc) {
        v3_print(p, options, v3_left(dc));
        return;
      }
    }
  }

  Comp *mod = dc;
  // These two kinds keep the class or the vector size on the left and the type they modify on the
  // right.
  Comp *inner = dc->kind == V3K_MEMBER_POINTER || dc->kind == V3K_VECTOR ? v3_right(dc) : v3_left(dc);
  demangle_v3_print_template *saved_templates = nullptr;
  bool swapped = false;
  if ((dc->kind == V3K_REFERENCE || dc->kind == V3K_RVALUE_REFERENCE) && p->lambda_depth == 0 &&
      inner != nullptr && inner->kind == V3K_TEMPLATE_PARAM &&
      !collapse_reference(p, dc, &mod, &inner, &saved_templates, &swapped)) {
    if (swapped) p->templates = saved_templates;
    v3_fail(p);
    return;
  }

  // The record holds mod and not dc, because collapsing may have replaced the reference with the
  // one from the template argument.
  Mod self{p->modifiers, mod, 0, p->templates};
  p->modifiers = &self;
  v3_print(p, options, inner);
  // Nothing inside had a place for the modifier, so it simply follows the type, as in "int*".
  if (!self.printed) v3_print_mod_text(p, options, mod);
  p->modifiers = self.next;
  if (swapped) p->templates = saved_templates;
}

void v3_print_mod_text(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *mod) {
  switch (mod->kind) {
    case V3K_RESTRICT: case V3K_RESTRICT_THIS:
      v3_append(p, " restrict");
      return;
    case V3K_VOLATILE: case V3K_VOLATILE_THIS:
      v3_append(p, " volatile");
      return;
    case V3K_CONST: case V3K_CONST_THIS:
      v3_append(p, " const");
      return;
    case V3K_TRANSACTION_SAFE:
      v3_append(p, " transaction_safe");
      return;
    case V3K_NOEXCEPT:
    case V3K_THROW_SPEC:
      // The parenthesised operand is optional: without a right child the bare keyword is printed.
      v3_append(p, mod->kind == V3K_NOEXCEPT ? " noexcept" : " throw");
      if (v3_right(mod) != nullptr) {
        v3_append(p, '(');
        v3_print(p, options, v3_right(mod));
        v3_append(p, ')');
      }
      return;
    case V3K_VENDOR_QUAL:
      v3_append(p, ' ');
      v3_print(p, options, v3_right(mod));
      return;
    case V3K_POINTER:
      if ((options & DEMANGLE_OPT_JAVA) == 0) v3_append(p, '*');
      return;
    case V3K_REF_THIS:
      v3_append(p, " &");
      return;
    case V3K_RVALUE_REF_THIS:
      v3_append(p, " &&");
      return;
    case V3K_REFERENCE:
      v3_append(p, '&');
      return;
    case V3K_RVALUE_REFERENCE:
      v3_append(p, "&&");
      return;
    case V3K_COMPLEX:
      v3_append(p, " _Complex");
      return;
    case V3K_IMAGINARY:
      v3_append(p, " _Imaginary");
      return;
    case V3K_MEMBER_POINTER:
      // Directly after an opening parenthesis no space is wanted, which gives "int (A::*)(char)".
      if (p->last_char != '(') v3_append(p, ' ');
      v3_print(p, options, v3_left(mod));
      v3_append(p, "::*");
      return;
    case V3K_VECTOR:
      v3_append(p, " __vector(");
      v3_print(p, options, v3_left(mod));
      v3_append(p, ')');
      return;
    // Only the name is printed, because the type of a typed name has no place inside a declarator.
    case V3K_TYPED_NAME:
      v3_print(p, options, v3_left(mod));
      return;
    default:
      v3_print(p, options, mod);
      return;
  }
}

void v3_print_mod_list(demangle_v3_printer *p, std::int32_t options, demangle_v3_print_mod *mods, bool suffix) {
  for (; mods != nullptr && !p->failed; mods = mods->next) {
    if (mods->printed || (!suffix && v3_is_function_qualifier(mods->mod->kind))) continue;
    // Marked before printing, so that nothing reached from the text below prints this record a
    // second time.
    mods->printed = 1;
    demangle_v3_print_template *hold_templates = p->templates;
    // Template parameters in the modifier resolve against the templates in force when it was
    // pushed, not those of the component now printing it.
    p->templates = mods->templates;
    Comp *mod = mods->mod;
    // A function or array encloses all the modifiers after it, so it takes over the rest of the
    // list and this walk ends.
    if (mod->kind == V3K_FUNCTION_TYPE) {
      print_function_params(p, options, mod, mods->next);
      p->templates = hold_templates;
      return;
    }
    if (mod->kind == V3K_ARRAY_TYPE) {
      print_array_part(p, options, mod, mods->next);
      p->templates = hold_templates;
      return;
    }
    if (mod->kind == V3K_LOCAL_NAME) {
      Mod *hold_modifiers = p->modifiers;
      // The enclosing function has a declarator of its own and must not pick up the modifiers
      // waiting for the local entity.
      p->modifiers = nullptr;
      v3_print(p, options, v3_left(mod));
      p->modifiers = hold_modifiers;
      if ((options & DEMANGLE_OPT_JAVA) != 0)
        v3_append(p, '.');
      else
        v3_append(p, "::");
      Comp *entity = v3_right(mod);
      if (entity != nullptr && entity->kind == V3K_DEFAULT_ARG) {
        v3_append(p, "{default arg#");
        // The stored number counts from 0 and the printed one from 1, so 0 shows as "{default
        // arg#1}::".
        v3_append_number(p, static_cast<long>(entity->u.numbered.number) + 1);
        v3_append(p, "}::");
        entity = entity->u.numbered.sub;
      }
      while (entity != nullptr && v3_is_function_qualifier(entity->kind)) entity = v3_left(entity);
      v3_print(p, options, entity);
      p->templates = hold_templates;
      return;
    }
    v3_print_mod_text(p, options, mod);
    p->templates = hold_templates;
  }
}

void v3_print_function_type(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  // The return type options concern this function alone and are cleared for the types nested in
  // it.
  std::int32_t down = options & ~(DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
  if ((options & DEMANGLE_OPT_RET_POSTFIX) != 0) {
    print_function_params(p, down, dc, p->modifiers);
    if (v3_left(dc) != nullptr) v3_print(p, down, v3_left(dc));
    return;
  }
  if (v3_left(dc) != nullptr && (options & DEMANGLE_OPT_RET_DROP) == 0) {
    // A return type that is itself a function pointer prints this function
    // inside its own declarator.
    Mod self{p->modifiers, dc, 0, p->templates};
    p->modifiers = &self;
    v3_print(p, down, v3_left(dc));
    p->modifiers = self.next;
    // The return type has already written this function. For f taking char and returning a pointer
    // to a function from long to int, the inner function prints "int (*f(char))(long)", and going
    // on would repeat the parameters.
    if (self.printed) return;
    v3_append(p, ' ');
  }
  print_function_params(p, down, dc, p->modifiers);
}

void v3_print_array_type(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc) {
  Mod *hold = p->modifiers;
  Mod entries[4];
  entries[0] = Mod{hold, dc, 0, p->templates};
  p->modifiers = &entries[0];
  // Qualifiers of the array apply to its elements: print them after the
  // element type, before the bound.
  int n = 1;
  // The qualifiers are copied above the array and their originals marked, so their pushers stay
  // silent. A const array of 3 int becomes "int const [3]".
  for (Mod *m = hold; m != nullptr && is_cv(m->mod->kind); m = m->next) {
    if (m->printed) continue;
    if (n >= 4) {
      v3_fail(p);
      p->modifiers = hold;
      return;
    }
    entries[n] = *m;
    entries[n].next = p->modifiers;
    p->modifiers = &entries[n];
    m->printed = 1;
    ++n;
  }
  v3_print(p, options, v3_right(dc));
  p->modifiers = hold;
  // An element type with a declarator of its own, such as a function pointer, has already placed
  // the bound.
  if (entries[0].printed) return;
  while (n > 1) {
    --n;
    v3_print_mod_text(p, options, entries[n].mod);
  }
  print_array_part(p, options, dc, p->modifiers);
}
