// Expressions of linker scripts, MRI scripts and --defsym: the node tree,
// folding of constant subtrees, the evaluator with the location counter and
// the built-in functions, and printing into the link map.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qv/script/qvtokens.h"

struct zem_section_record;
struct lang_fill;
struct lang_output_node;
struct lang_region;

enum exp_node_class : int32_t {
  EXP_BINARY = 0,
  EXP_TRINARY = 1,
  EXP_UNARY = 2,
  EXP_NAME = 3,
  EXP_ASSIGN = 4,
  EXP_PROVIDE = 5,
  EXP_PROVIDED = 6,
  EXP_VALUE = 7,
  EXP_ASSERT = 8,
  EXP_REL = 9,
};

struct exp_node {
  int32_t token;
  uint32_t line;
  const char *file;
  int32_t node_class;
  union {
    struct {
      exp_node *lhs;
      exp_node *rhs;
    } binary;
    struct {
      exp_node *cond;
      exp_node *lhs;
      exp_node *rhs;
    } trinary;
    struct {
      exp_node *child;
    } unary;
    struct {
      const char *name;
    } name;
    struct {
      const char *dst;
      exp_node *src;
      bool defsym;
      bool hidden;
    } assign;
    struct {
      uint32_t value;
      const char *digits;
    } value;
    struct {
      exp_node *child;
      const char *message;
    } assertion;
    struct {
      zem_section_record *section;
      uint32_t value;
    } rel;
  };
};

struct exp_result {
  uint32_t value;
  const char *digits;
  zem_section_record *section;
  bool valid;
};

enum exp_phase : int32_t {
  PHASE_FIRST = 0,
  PHASE_MARK = 1,
  PHASE_ALLOCATING = 2,
  PHASE_ASSIGNING = 3,
  PHASE_FINAL = 4,
};

enum exp_dataseg_phase : int32_t {
  DATASEG_NONE = 0,
  DATASEG_ALIGN_SEEN = 1,
  DATASEG_RELRO_SEEN = 2,
  DATASEG_END_SEEN = 3,
  DATASEG_RELRO_ADJUST = 4,
  DATASEG_ADJUST = 5,
  DATASEG_DONE = 6,
};

struct exp_dataseg_state {
  int32_t phase;
  uint32_t base;
  uint32_t relro_offset;
  uint32_t relro_end;
  uint32_t end;
  uint32_t pagesize;
  uint32_t maxpagesize;
  int32_t relro;
  void *relro_start_statement;
  void *relro_end_statement;
};

struct exp_eval_state_record {
  int32_t phase;
  bool assigning_to_dot;
  bool rel_from_abs;
  const char *assign_name;
  exp_result result;
  uint32_t dot;
  uint32_t *dot_slot;
  zem_section_record *section;
  exp_dataseg_state dataseg;
};
extern exp_eval_state_record exp_eval_state;

// A named segment start given by a segment option (-Ttext-segment and kin).
struct exp_segment_start {
  exp_segment_start *next;
  const char *name;
  uint32_t value;
  bool used;
};
extern exp_segment_start *exp_segment_starts;

// Constructors. Leaves take their position from the scanner, composite nodes
// from their first operand; foldable nodes are folded at once.
exp_node *exp_make_number(uint32_t value);
exp_node *exp_make_big_number(uint32_t value, const char *digits);
exp_node *exp_make_section_value(zem_section_record *section, uint32_t value);
exp_node *exp_make_binary(int token, exp_node *lhs, exp_node *rhs);
exp_node *exp_make_trinary(int token, exp_node *cond, exp_node *lhs, exp_node *rhs);
exp_node *exp_make_unary(int token, exp_node *child);
exp_node *exp_make_name(int token, const char *name);
exp_node *exp_make_assign(const char *dst, exp_node *src, bool hidden);
exp_node *exp_make_defsym(const char *dst, exp_node *src);
exp_node *exp_make_provide(const char *dst, exp_node *src, bool hidden);
exp_node *exp_make_assert(exp_node *child, const char *message);
void exp_fold_constant(exp_node *node);

// Evaluation entry points; the answer is left in `exp_eval_state.result`.
void exp_eval_in_section(exp_node *node, zem_section_record *section, uint32_t *dot_slot);
void exp_eval_absolute(exp_node *node);
void exp_fold(exp_node *node);
uint32_t exp_value_or_default(exp_node *node, uint32_t default_value, const char *what);
int exp_int_or_default(exp_node *node, int default_value, const char *what);
uint32_t exp_absolute_or_default(exp_node *node, uint32_t default_value, const char *what);
lang_fill *exp_fill_or_default(exp_node *node, lang_fill *default_fill, const char *what);

// Prints an expression to the map file (or the given stream).
void exp_print(exp_node *node);
void exp_print_to(FILE *stream, exp_node *node);
// The printed text of an operator token.
const char *exp_token_text(int token, char *buffer, unsigned size);

// The link services that name evaluation and symbol assignment need. The
// layout engine fills the record when the link hash table is made; while a
// slot is empty, symbols read as undefined and assignments are not recorded.
struct exp_symbol_info {
  bool found;
  bool defined;  // defined or weak defined
  bool common;
  bool is_new;   // the entry's type is still "new"
  bool undefined_or_new;  // new, undefined or undefined weak
  bool linker_defined;
  zem_section_record *section;
  uint32_t value;
};
struct exp_link_ops {
  // Looks a symbol up (with the --wrap rules when `wrap`); with `create` makes it.
  bool (*lookup)(const char *name, bool create, bool wrap, exp_symbol_info *info);
  // Makes a "new" entry undefined and puts it on the undefined list.
  void (*mark_undefined)(const char *name);
  // Defines the symbol; `script_line` 0 marks it linker-defined.
  void (*define)(const char *name, zem_section_record *section, uint32_t value, uint32_t script_line);
  // Copies the symbol type of `source` to `destination` through the output target.
  void (*copy_type)(const char *destination, const char *source);
  // The output target's header size, for SIZEOF_HEADERS.
  uint32_t (*headers_size)();
  // Output bytes per addressable unit (1 when the slot is empty).
  uint32_t (*octets_per_byte)();
  // The output section that the location counter belongs to at the
  // statement being evaluated.
  zem_section_record *(*section_for_dot)();
  // The low bit of the layout's statement-iteration counter.
  unsigned (*iteration)();
};
extern exp_link_ops exp_link;

// The lookups that name evaluation needs from the statement tree.
lang_output_node *exp_find_output_section(const char *name);
lang_region *exp_find_region(const char *name);

// The script-definedness table.
struct exp_defined_entry {
  const char *name;
  zem_section_record *final_section;
  unsigned by_object : 1;
  unsigned by_script : 1;
  unsigned iteration : 1;
};
void exp_init_defined_table();
exp_defined_entry *exp_defined_lookup(const char *name, bool create);
void exp_fix_script_symbols();
void exp_free_defined_table();
bool exp_is_script_zero_symbol(exp_node *node);
