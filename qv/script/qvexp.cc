// Expression nodes: constructors with folding of constant subtrees, the
// conversions of evaluated values, and the script-definedness table.
#include "qv/script/qvexp.h"

#include <cstring>

#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_report.h"
#include "qv/script/qvlex.h"
#include "support/chars.h"
#include "zem/core/hash.h"
#include "zem/core/section.h"

// Builds the nodes of script expressions, reduces constant ones to plain numbers, and converts
// evaluated results into numbers or fill patterns. Evaluation goes through exp_fold, which takes
// its settings from the shared exp_eval_state and leaves its result there, so a result must be
// used before the next evaluation. The rest keeps a table of what the script knows about symbol
// names; it is created at the first lookup. The link's symbols are reached only through the
// functions in exp_link, which are tested for null before use.
exp_eval_state_record exp_eval_state;
exp_segment_start *exp_segment_starts;
exp_link_ops exp_link;

namespace {

// A leaf has no operand to take a place from, so it records where the scanner stands now.
exp_node *new_leaf(int token, int node_class) {
  exp_node *node = lang_node_new<exp_node>();
  node->token = token;
  node->node_class = node_class;
  node->line = scan_line_number;
  node->file = scan_input_name();
  return node;
}

// Takes the place of its first operand, because the scanner has usually moved on by the time the
// whole expression is built. `first` must not be null.
exp_node *new_composite(int token, int node_class, const exp_node *first) {
  exp_node *node = lang_node_new<exp_node>();
  node->token = token;
  node->node_class = node_class;
  node->line = first->line;
  node->file = first->file;
  return node;
}

bool is_value(const exp_node *node) { return node->node_class == EXP_VALUE; }

}  // namespace

exp_node *exp_make_number(uint32_t value) { return exp_make_big_number(value, nullptr); }

// `digits` keeps the number as it was written, for exp_fill_or_default, where leading zeros and
// lengths beyond 32 bits matter. The pointer is stored, not the text.
exp_node *exp_make_big_number(uint32_t value, const char *digits) {
  exp_node *node = new_leaf(INT, EXP_VALUE);
  node->value.value = value;
  node->value.digits = digits;
  return node;
}

exp_node *exp_make_section_value(zem_section_record *section, uint32_t value) {
  exp_node *node = new_leaf(REL, EXP_REL);
  node->rel.section = section;
  node->rel.value = value;
  return node;
}

exp_node *exp_make_binary(int token, exp_node *lhs, exp_node *rhs) {
  exp_node *node = new_composite(token, EXP_BINARY, lhs);
  node->binary.lhs = lhs;
  node->binary.rhs = rhs;
  // Constant operands are folded at once, so 4 + 8 becomes the number 12. Folding evaluates with
  // dot at 0 and in the absolute section, so the operators named here stay as nodes: their values
  // depend on the state at the real evaluation.
  if (is_value(lhs) && is_value(rhs) && token != DATA_SEGMENT_ALIGN && token != DATA_SEGMENT_RELRO_END &&
      token != ALIGN_K)
    exp_fold_constant(node);
  return node;
}

exp_node *exp_make_trinary(int token, exp_node *cond, exp_node *lhs, exp_node *rhs) {
  exp_node *node = new_composite(token, EXP_TRINARY, cond);
  node->trinary.cond = cond;
  node->trinary.lhs = lhs;
  node->trinary.rhs = rhs;
  if (is_value(cond) && is_value(lhs) && is_value(rhs)) exp_fold_constant(node);
  return node;
}

exp_node *exp_make_unary(int token, exp_node *child) {
  exp_node *node = new_composite(token, EXP_UNARY, child);
  node->unary.child = child;
  // The same rule as for two operands: these operators need the real section or dot, even when
  // their operand is a constant.
  if (is_value(child) && token != ALIGN_K && token != NEXT && token != ABSOLUTE && token != DATA_SEGMENT_END)
    exp_fold_constant(node);
  return node;
}

exp_node *exp_make_name(int token, const char *name) {
  exp_node *node = new_leaf(token, EXP_NAME);
  node->name.name = name;
  return node;
}

static exp_node *make_assignment(int node_class, const char *dst, exp_node *src, bool defsym, bool hidden) {
  // An assignment without a source has no operand to copy a place from, so the scanner's place is
  // used.
  exp_node *node = src != nullptr ? new_composite('=', node_class, src) : new_leaf('=', node_class);
  node->assign.dst = dst;
  node->assign.src = src;
  node->assign.defsym = defsym;
  node->assign.hidden = hidden;
  return node;
}

exp_node *exp_make_assign(const char *dst, exp_node *src, bool hidden) {
  return make_assignment(EXP_ASSIGN, dst, src, false, hidden);
}

exp_node *exp_make_defsym(const char *dst, exp_node *src) { return make_assignment(EXP_ASSIGN, dst, src, true, false); }

exp_node *exp_make_provide(const char *dst, exp_node *src, bool hidden) {
  return make_assignment(EXP_PROVIDE, dst, src, false, hidden);
}

exp_node *exp_make_assert(exp_node *child, const char *message) {
  exp_node *node = new_composite('!', EXP_ASSERT, child);
  node->assertion.child = child;
  node->assertion.message = message;
  return node;
}

// Overwrites the node in place, so pointers to it remain good. If the evaluation gives no valid
// result, the node stays as it was and can be evaluated later.
void exp_fold_constant(exp_node *node) {
  exp_eval_absolute(node);
  if (!exp_eval_state.result.valid) return;
  node->token = INT;
  node->node_class = EXP_VALUE;
  node->value.value = exp_eval_state.result.value;
  // The result of a calculation has no written digits, so as a fill it takes the four-byte form.
  node->value.digits = nullptr;
}

// Evaluates with dot taken from `dot_slot`. The slot itself is passed on too, so that an
// assignment to dot can reach the caller's variable; with a null slot dot is 0.
void exp_eval_in_section(exp_node *node, zem_section_record *section, uint32_t *dot_slot) {
  exp_eval_state.rel_from_abs = false;
  exp_eval_state.dot = dot_slot != nullptr ? *dot_slot : 0;
  exp_eval_state.dot_slot = dot_slot;
  exp_eval_state.section = section;
  exp_fold(node);
}

void exp_eval_absolute(exp_node *node) {
  exp_eval_state.rel_from_abs = false;
  exp_eval_state.dot = 0;
  exp_eval_state.dot_slot = nullptr;
  exp_eval_state.section = &zem_abs_section;
  exp_fold(node);
}

static bool evaluate_constant(exp_node *node, const char *what) {
  exp_eval_absolute(node);
  if (exp_eval_state.result.valid) return true;
  // A nonconstant expression is reported only when the caller names its purpose, and not during
  // the mark phase. When this returns false without a report, the callers fall back to their
  // default.
  if (what != nullptr && exp_eval_state.phase != PHASE_MARK)
    lang_report(_("%F%S: nonconstant expression for %s\n"), node, what);
  return false;
}

uint32_t exp_value_or_default(exp_node *node, uint32_t default_value, const char *what) {
  if (node == nullptr || !evaluate_constant(node, what)) return default_value;
  return exp_eval_state.result.value;
}

int exp_int_or_default(exp_node *node, int default_value, const char *what) {
  // The default passes through an unsigned value and comes back unchanged: -1 becomes 0xffffffff
  // and then -1 again.
  return static_cast<int>(exp_value_or_default(node, static_cast<uint32_t>(default_value), what));
}

uint32_t exp_absolute_or_default(exp_node *node, uint32_t default_value, const char *what) {
  if (node == nullptr || !evaluate_constant(node, what)) return default_value;
  exp_result &result = exp_eval_state.result;
  // Turns a section-relative result into an address: 0x20 in a section at 0x1000 gives 0x1020.
  // `result` is a reference, so the shared state holds the sum afterwards as well.
  if (result.section != nullptr) result.value += result.section->address;
  return result.value;
}

lang_fill *exp_fill_or_default(exp_node *node, lang_fill *default_fill, const char *what) {
  if (node == nullptr || !evaluate_constant(node, what)) return default_fill;
  const exp_result &result = exp_eval_state.result;
  lang_fill *fill;
  if (result.digits != nullptr && result.digits[0] != '\0') {
    // The digits are a big-endian byte string aligned at the right.
    std::size_t digit_count = std::strlen(result.digits);
    // Two digits make a byte, and an odd count is rounded up: "abc" needs 2 bytes.
    std::size_t size = (digit_count + 1) / 2;
    fill = static_cast<lang_fill *>(lang_node_alloc(sizeof(lang_fill) + size));
    fill->size = static_cast<uint32_t>(size);
    // Each digit is merged in with an OR, so the bytes have to start at zero.
    std::memset(fill->data, 0, size);
    for (std::size_t i = 0; i < digit_count; i++) {
      unsigned value = hex_value(static_cast<unsigned char>(result.digits[i]));
      std::size_t position = digit_count - 1 - i;  // counted from the right end
      // For "abc", `a` is at position 2 and goes to the low half of byte 0, `b` to the high half
      // of byte 1 and `c` to its low half, which gives 0a bc.
      std::size_t byte = size - 1 - position / 2;
      fill->data[byte] |= static_cast<unsigned char>(position % 2 == 0 ? value : value << 4);
    }
  } else {
    // A calculated fill always has four bytes, highest first: 0x90 becomes 00 00 00 90.
    fill = static_cast<lang_fill *>(lang_node_alloc(sizeof(lang_fill) + 4));
    fill->size = 4;
    fill->data[0] = static_cast<unsigned char>(result.value >> 24);
    fill->data[1] = static_cast<unsigned char>(result.value >> 16);
    fill->data[2] = static_cast<unsigned char>(result.value >> 8);
    fill->data[3] = static_cast<unsigned char>(result.value);
  }
  return fill;
}

// The script-definedness table.
namespace {

struct defined_hash_entry {
  zem_hash_entry root;
  exp_defined_entry entry;
};

zem_hash_table defined_table;
bool defined_table_ready;

// Creation function of the hash table. It allocates the larger entry itself and lets the base
// function fill in the common part, which works because `root` is the first member.
zem_hash_entry *defined_entry_new(zem_hash_entry *entry, zem_hash_table *table, const char *key) {
  if (entry == nullptr) {
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(defined_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zem_hash_base_new_entry(entry, table, key);
  if (entry != nullptr) {
    auto *defined = reinterpret_cast<defined_hash_entry *>(entry);
    // The table stores its copy of the name only after this returns: the
    // lookup below takes the name from the entry then.
    defined->entry = exp_defined_entry{};
    // The absolute section means that no final section has been recorded; rebase_script_symbol
    // skips such entries.
    defined->entry.final_section = &zem_abs_section;
  }
  return entry;
}

}  // namespace

void exp_init_defined_table() {
  if (!zem_hash_table_init_sized(&defined_table, defined_entry_new, sizeof(defined_hash_entry), 13))
    lang_report(_("%P%F: can not create hash table: %E\n"));
  defined_table_ready = true;
}

exp_defined_entry *exp_defined_lookup(const char *name, bool create) {
  // Creates the table on demand, so callers need no set-up step.
  if (!defined_table_ready) exp_init_defined_table();
  zem_hash_entry *entry = zem_hash_lookup(&defined_table, name, create, true);
  if (entry == nullptr) {
    if (create) lang_report(_("%P%F: zem_hash_lookup failed creating symbol %s\n"), name);
    return nullptr;
  }
  exp_defined_entry *defined = &reinterpret_cast<defined_hash_entry *>(entry)->entry;
  // Filled in at the first lookup, from the table's own copy of the name, so the caller's string
  // need not live on.
  if (defined->name == nullptr) defined->name = entry->string;
  return defined;
}

static bool rebase_script_symbol(zem_hash_entry *entry, void *) {
  exp_defined_entry &defined = reinterpret_cast<defined_hash_entry *>(entry)->entry;
  if (defined.final_section == &zem_abs_section || exp_link.lookup == nullptr || exp_link.define == nullptr)
    return true;
  exp_symbol_info info{};
  // Only a symbol that is still defined as absolute is moved; one that has another section by now
  // is left alone. The value becomes an offset: 0x1010 with a final section at 0x1000 is defined
  // as 0x10, so its address stays the same.
  if (exp_link.lookup(defined.name, false, false, &info) && info.defined && info.section == &zem_abs_section)
    exp_link.define(defined.name, defined.final_section, info.value - defined.final_section->address, 1);
  return true;
}

void exp_fix_script_symbols() {
  if (defined_table_ready) zem_hash_walk(&defined_table, rebase_script_symbol, nullptr);
}

// Clearing the flag makes a repeated call harmless and lets the next lookup start an empty table.
void exp_free_defined_table() {
  if (!defined_table_ready) return;
  zem_hash_table_release(&defined_table);
  defined_table_ready = false;
}

bool exp_is_script_zero_symbol(exp_node *node) {
  if (node->node_class != EXP_NAME || node->token != NAME || exp_link.lookup == nullptr) return false;
  exp_defined_entry *defined = exp_defined_lookup(node->name.name, false);
  // Without an iteration function the count is taken as 0. A name the script assigned in a
  // different iteration does not count as defined now.
  unsigned iteration = exp_link.iteration != nullptr ? exp_link.iteration() : 0;
  if (defined == nullptr || !defined->by_script || defined->iteration != iteration) return false;
  exp_symbol_info info{};
  // The symbol has to be absolute as well as zero: offset 0 within an ordinary section is a real
  // address and gives false.
  return exp_link.lookup(node->name.name, false, true, &info) && info.defined &&
         info.section == &zem_abs_section && info.value == 0;
}
