// The printer state of the current-ABI demangler and the operations that the
// printer's files share. The printer never allocates while printing: its
// stacks are records on the call stack and its two working arrays are sized
// before printing starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demangle/newabi_components.h"
#include "demangle/newabi_demangle.h"

struct demangle_v3_print_template {
  demangle_v3_print_template *next;
  const demangle_v3_component *tmpl;
};

struct demangle_v3_print_mod {
  demangle_v3_print_mod *next;
  demangle_v3_component *mod;
  int printed;
  demangle_v3_print_template *templates;
};

struct demangle_v3_print_stack {
  const demangle_v3_component *comp;
  demangle_v3_print_stack *parent;
};

struct demangle_v3_saved_scope {
  const demangle_v3_component *container;
  demangle_v3_print_template *templates;
};

struct demangle_v3_printer {
  char buf[256];
  std::size_t len;
  char last_char;
  demangle_v3_sink sink;
  void *opaque;
  demangle_v3_print_template *templates;
  demangle_v3_print_mod *modifiers;
  int failed;
  int lambda_depth;
  int pack_index;
  unsigned long flush_count;
  demangle_v3_print_stack *stack;
  demangle_v3_saved_scope *saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  demangle_v3_print_template *copy_templates;
  int next_copy_template;
  int num_copy_templates;
  demangle_v3_component *current_template;
  // Guards against hostile trees: nesting of prints, and the work done.
  int depth;
  unsigned long steps;
};

// Prints one component (the failure flag is set for null).
void v3_print(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);

void v3_append(demangle_v3_printer *p, char c);
void v3_append(demangle_v3_printer *p, const char *text, std::size_t len);
void v3_append(demangle_v3_printer *p, const char *text);
void v3_append_number(demangle_v3_printer *p, long n);
void v3_flush(demangle_v3_printer *p);

inline void v3_fail(demangle_v3_printer *p) { p->failed = 1; }

// Counts one unit of work; false (with the failure flag set) once a tree has
// cost more than any ordinary name could.
bool v3_count_step(demangle_v3_printer *p);

// The argument that a template parameter stands for in the innermost
// template, or null with the failure flag set.
demangle_v3_component *v3_lookup_template_argument(demangle_v3_printer *p, const demangle_v3_component *param);
// The element of a template argument list at an index, or null.
demangle_v3_component *v3_index_template_argument(demangle_v3_component *list, int index);

// Modifiers, function and array types (newabi_print_types.cc).
void v3_print_modifier_component(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
void v3_print_typed_name(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
void v3_print_function_type(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
void v3_print_array_type(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
void v3_print_mod_text(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *mod);
void v3_print_mod_list(demangle_v3_printer *p, std::int32_t options, demangle_v3_print_mod *mods, bool suffix);

// Expressions, literals and packs (newabi_print_expr.cc).
void v3_print_expression(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
void v3_print_subexpr(demangle_v3_printer *p, std::int32_t options, demangle_v3_component *dc);
