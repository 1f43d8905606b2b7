// Output-section statements: the table that finds them by name, opening one
// at its brace, and the output file name.
#include <cstring>
#include <vector>

#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlang_report.h"
#include "zem/core/hash.h"

// Keeps every output-section statement in two structures at once: a hash table that leads from a
// name to its statements, and the doubly linked list lang_output_list, which holds their order. A
// lookup picks among statements of one name by constraint and, when asked to create, adds a
// missing one to both. Opening a statement looks it up, directs new statements into its children
// and puts it on the stack of open statements, from which lang_take_open_output_node later takes
// it. Initialising the table also empties the list and that stack.
const char *lang_output_file_name = "a.out";
bool lang_output_file_name_set;

namespace {

// One name of the table; the statements of that name (several when their
// constraints differ) chain through `same_name`.
struct output_name_link {
  lang_output_node *statement;
  output_name_link *same_name;
};

// The root must stay the first member, because hash entries are cast to this type and back.
struct output_table_entry {
  zem_hash_entry root;
  output_name_link *statements;
};

zem_hash_table output_table;
bool output_table_ready;
// Address of the null link where the next statement goes: the list head while the list is empty,
// otherwise the last statement's next_output. It must change together with output_list_last, which
// supplies the back link.
lang_output_node **output_list_tail = &lang_output_list;
lang_output_node *output_list_last;
std::vector<lang_output_node *> open_statements;

// Entry constructor that the hash table calls. It allocates the larger entry when none is passed
// in, and clears the chain so that a new name starts with no statements.
zem_hash_entry *output_entry_new(zem_hash_entry *entry, zem_hash_table *table, const char *key) {
  if (entry == nullptr) {
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(output_table_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zem_hash_base_new_entry(entry, table, key);
  if (entry != nullptr) reinterpret_cast<output_table_entry *>(entry)->statements = nullptr;
  return entry;
}

lang_output_node *output_statement_new(const char *name, int constraint) {
  auto *statement = lang_new_statement<lang_output_node>(LANG_OUTPUT_SECTION, lang_current_list);
  lang_list_clear(&statement->children);
  statement->name = name;
  statement->constraint = constraint;
  statement->block_size = 1;
  // -1 means that no alignment was given, the same value power_of_two_at_least returns for an
  // absent one.
  statement->subsection_align = -1;
  statement->section_align = -1;
  statement->prev_output = output_list_last;
  *output_list_tail = statement;
  output_list_tail = &statement->next_output;
  output_list_last = statement;
  return statement;
}

// The smallest p from 0 to 31 with 2^p at least the value; -1 stays -1.
int32_t power_of_two_at_least(uint32_t value) {
  // The callers' default for a missing alignment passes through as -1. Otherwise 0 and 1 give 0, 5
  // gives 3 because 8 is the first power to reach it, and 4096 gives 12.
  if (value == 0xffffffffu) return -1;
  for (int32_t p = 0; p < 32; p++) {
    if ((uint32_t{1} << p) >= value) return p;
  }
  return 0;
}

}  // namespace

// Can be called again: an earlier table is released first. The tail has to return to the list head
// too, or the next statement would be linked behind an old one.
void lang_output_table_init() {
  if (output_table_ready) zem_hash_table_release(&output_table);
  if (!zem_hash_table_init_sized(&output_table, output_entry_new, sizeof(output_table_entry), 61))
    lang_report(_("%P%F: can not create hash table: %E\n"));
  output_table_ready = true;
  lang_output_list = nullptr;
  output_list_tail = &lang_output_list;
  output_list_last = nullptr;
  open_statements.clear();
}

// Constraint 0 accepts the first statement of the name whose constraint is not negative; any other
// constraint needs an exact match. So a statement with constraint 1 is found by 0 and by 1, and
// one with -1 just by -1. Without create, a miss gives null and no message.
lang_output_node *lang_output_lookup(const char *name, int constraint, bool create) {
  if (!output_table_ready) lang_output_table_init();
  auto *entry = reinterpret_cast<output_table_entry *>(zem_hash_lookup(&output_table, name, create, true));
  if (entry == nullptr) {
    if (create) lang_report(_("%F%P: failed creating section `%s': %E\n"), name);
    return nullptr;
  }
  // When no statement matches, link ends at the null slot of the chain. A new statement stored
  // there comes after the older ones, which are therefore matched first.
  output_name_link **link = &entry->statements;
  for (; *link != nullptr; link = &(*link)->same_name) {
    lang_output_node *statement = (*link)->statement;
    // SPECIAL always asks for a statement of its own.
    if (create && constraint == SPECIAL) continue;
    if (constraint == statement->constraint || (constraint == 0 && statement->constraint >= 0))
      return statement;
  }
  if (!create) return nullptr;
  auto *added = lang_node_new<output_name_link>();
  // The name comes from the table entry, not from the caller, so statements of one name share one
  // string.
  added->statement = output_statement_new(entry->root.string, constraint);
  *link = added;
  return added->statement;
}

// Opening a name again reuses its statement: the first address given stays, while type, flags,
// alignments and load address are replaced by those of the latest opening.
lang_output_node *lang_open_output_node(const char *name, exp_node *address, int section_type,
                                        exp_node *align, exp_node *subalign, exp_node *at,
                                        int constraint, int align_with_input) {
  lang_output_node *statement = lang_output_lookup(name, constraint, true);
  if (statement->address == nullptr) statement->address = address;
  statement->type = static_cast<uint32_t>(section_type);
  statement->flags = section_type == LANG_SECTION_NOLOAD ? 0x200 : 0;
  statement->block_size = 1;
  // From here new statements go into this section's body. lang_take_open_output_node undoes just
  // the push onto open_statements, so closing must restore the statement list separately.
  push_stat_ptr(&statement->children);
  open_statements.push_back(statement);
  statement->align_lma_with_input = align_with_input == ALIGN_WITH_INPUT;
  if (statement->align_lma_with_input && align != nullptr)
    lang_report(_("%F%P:%S: error: align with input and explicit align specified\n"), nullptr);
  statement->subsection_align =
      power_of_two_at_least(exp_value_or_default(subalign, 0xffffffffu, "subsection alignment"));
  statement->section_align =
      power_of_two_at_least(exp_value_or_default(align, 0xffffffffu, "section alignment"));
  statement->load_address = at;
  return statement;
}

lang_output_node *lang_take_open_output_node() {
  if (open_statements.empty()) lang_internal_error("qv/qvlang", __LINE__);
  lang_output_node *statement = open_statements.back();
  open_statements.pop_back();
  return statement;
}

// Unlinks the run, then links it in at the new place. With A B C D, moving B..C to the list head
// gives B C A D.
void lang_move_output_nodes(lang_output_node *first, lang_output_node *last,
                            lang_output_node **link) {
  // The run is already in place if the link leads to it or is its own end; going on in the second
  // case would link the run to itself.
  if (*link == first || link == &last->next_output) return;
  lang_output_node *before = first->prev_output;
  lang_output_node *after = last->next_output;
  (before != nullptr ? before->next_output : lang_output_list) = after;
  if (after != nullptr) {
    after->prev_output = before;
  } else {
    // A run taken from the end leaves the statement before it as the last one. This must be
    // settled before the new place is handled, which reads output_list_last.
    output_list_tail = before != nullptr ? &before->next_output : &lang_output_list;
    output_list_last = before;
  }
  // With the run out, the link's own statement is the one before the place.
  lang_output_node *next = *link;
  // A null next means the run goes to the end. Moving B to the end of A B C D makes D its previous
  // statement.
  first->prev_output = next != nullptr ? next->prev_output : output_list_last;
  last->next_output = next;
  *link = first;
  if (next != nullptr) {
    next->prev_output = last;
  } else {
    output_list_tail = &last->next_output;
    output_list_last = last;
  }
}

// Expressions look up without creating, so a section that has no statement, or just ones with
// negative constraints, gives null.
lang_output_node *exp_find_output_section(const char *name) { return lang_output_lookup(name, 0, false); }

void lang_set_output_name(const char *name, bool from_script) {
  // A name from a script counts just while none is set; a name from elsewhere replaces whatever is
  // there.
  if (from_script && lang_output_file_name_set) return;
  lang_output_file_name = name;
  lang_output_file_name_set = true;
}

void lang_free_output_table() {
  if (!output_table_ready) return;
  zem_hash_table_release(&output_table);
  output_table_ready = false;
}

void lang_add_output_statement(const char *name) {
  lang_new_statement<lang_output_file_node>(LANG_OUTPUT, lang_current_list)->name = name;
}
