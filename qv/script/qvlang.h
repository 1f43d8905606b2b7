// The statement tree: the linker's model of the whole link, built by the
// command line and the scripts and walked again and again by the layout.
// Every node comes from one object stack that lives for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "qv/script/section_pattern.h"
#include "zem/core/script_records.h"

struct exp_node;
struct exp_segment_start;
struct zem_file;
struct zem_section_record;
struct zem_howto_record;
struct lang_node;
struct lang_region;

enum lang_node_kind : uint32_t {
  LANG_OUTPUT_SECTION = 0,
  LANG_ASSIGNMENT = 1,
  LANG_INPUT_FILE = 2,
  LANG_ADDRESS = 3,
  LANG_WILDCARD = 4,
  LANG_INPUT_SECTION = 5,
  LANG_OBJECT_SYMBOLS = 6,
  LANG_FILL = 7,
  LANG_DATA = 8,
  LANG_RELOC = 9,
  LANG_TARGET = 10,
  LANG_OUTPUT = 11,
  LANG_PADDING = 12,
  LANG_GROUP = 13,
  LANG_INSERT = 14,
  LANG_CONSTRUCTORS = 15,
};
inline constexpr uint32_t LANG_KIND_COUNT = 16;

// A list with constant-time append: `tail` is the address of the last
// node's `next` link, or of `head` when the list is empty.
struct lang_node_list {
  lang_node *head;
  lang_node **tail;
};

struct lang_node {
  lang_node *next;
  uint32_t kind;
};

// A fill pattern: `size` bytes follow the header.
struct lang_fill {
  uint32_t size;
  unsigned char data[1];
};

struct lang_name_list {
  const char *name;
  lang_name_list *next;
};

// Sort kinds of wildcard specifications.
enum lang_sort_kind : uint32_t {
  LANG_SORT_NONE = 0,
  LANG_SORT_BY_NAME = 1,
  LANG_SORT_BY_ALIGNMENT = 2,
  LANG_SORT_BY_NAME_ALIGNMENT = 3,
  LANG_SORT_BY_ALIGNMENT_NAME = 4,
  LANG_SORT_UNSORTED = 5,
  LANG_SORT_BY_INIT_PRIORITY = 6,
};

struct lang_wildcard_spec {
  lang_wildcard_spec *next;
  const char *name;
  lang_section_pattern shape;  // of `name`, set when the statement is built
  lang_name_list *excluded_files;
  uint32_t sort;
  lang_section_flag_filter *section_flags;
};

struct lang_output_phdr {
  lang_output_phdr *next;
  const char *name;
  bool used;
};

struct lang_output_node : lang_node {
  lang_node_list children;
  lang_output_node *next_output;
  lang_output_node *prev_output;
  const char *name;
  zem_section_record *section;
  lang_region *region;
  lang_region *load_region;
  lang_fill *fill;
  exp_node *address;
  exp_node *load_address;
  exp_node *dot_update;
  lang_output_phdr *phdrs;
  uint32_t block_size;
  int32_t subsection_align;
  int32_t section_align;
  int32_t constraint;
  uint32_t flags;
  uint32_t type;
  unsigned vma_done : 1;
  unsigned lma_done : 1;
  unsigned all_input_readonly : 1;
  unsigned ignored : 1;
  unsigned updates_dot : 1;
  unsigned after_end : 1;
  unsigned align_lma_with_input : 1;
};

// Output-section types.
enum : uint32_t {
  LANG_SECTION_NORMAL = 0,
  LANG_SECTION_OVERLAY = 1,
  LANG_SECTION_NOLOAD = 2,
  LANG_SECTION_NOT_ALLOCATED = 3,
};

struct lang_assignment_node : lang_node {
  exp_node *expression;
};

// Saved input flags of --push-state.
struct lang_pushed_flags;

struct lang_section_index;

struct lang_input_node : lang_node {
  const char *file_name;
  const char *sym_name;
  zem_file *file;
  lang_input_node *next_loaded;
  lang_input_node *next_input;
  const char *target;
  unsigned from_library : 1;
  unsigned full_name_given : 1;
  unsigned search_dirs : 1;
  unsigned sysrooted : 1;
  unsigned just_symbols : 1;
  unsigned dynamic : 1;
  unsigned needed_for_dynamic : 1;
  unsigned as_needed : 1;
  unsigned whole_archive : 1;
  unsigned loaded : 1;
  unsigned real : 1;
  unsigned missing : 1;
  unsigned reload : 1;
  unsigned claimed : 1;
  unsigned claimed_from_archive : 1;
  unsigned plugin_output : 1;
  lang_pushed_flags *pushed;
  lang_section_index *section_index;  // built by the section walkers (select.cc)
  // Discarded copies taken off the file's section list, in list order
  // (inputs.cc).
  zem_section_record **set_aside;
  uint32_t set_aside_count;
};

struct lang_address_node : lang_node {
  const char *section_name;
  exp_node *address;
  exp_segment_start *segment;
};

// The section walker chosen for the shape of the section patterns: the
// general one, or a specialised one named by its shape code (256 x number of
// patterns + number of wildcard patterns).
enum lang_section_walker : uint32_t {
  LANG_WALK_GENERAL = 0,
  LANG_WALK_ONE_LITERAL = 256,
  LANG_WALK_ONE_WILDCARD = 257,
  LANG_WALK_TWO_ONE_WILDCARD = 513,
  LANG_WALK_THREE_TWO_WILDCARDS = 770,
  LANG_WALK_FOUR_TWO_WILDCARDS = 1026,
};

struct lang_wildcard_node : lang_node {
  const char *file_pattern;
  uint32_t files_sorted;
  lang_wildcard_spec *sections;
  uint32_t keep;
  lang_node_list children;
  lang_name_list *excluded_files;
  lang_section_walker walker;
  lang_wildcard_spec *walker_data[4];
  void *sort_tree;
  lang_section_flag_filter *section_flags;
};

struct lang_input_section_node : lang_node {
  zem_section_record *section;
};

struct lang_object_symbols_node : lang_node {};

struct lang_fill_node : lang_node {
  lang_fill *fill;
  zem_section_record *output_section;
};

struct lang_data_node : lang_node {
  uint32_t data_kind;
  exp_node *expression;
  uint32_t value;
  zem_section_record *output_section;
  uint32_t output_offset;
};

struct lang_reloc_node : lang_node {
  int32_t reloc_code;
  const zem_howto_record *howto;
  zem_section_record *section;
  const char *symbol_name;
  exp_node *addend_expression;
  uint32_t addend;
  zem_section_record *output_section;
  uint32_t output_offset;
};

struct lang_target_node : lang_node {
  const char *target;
};

struct lang_output_file_node : lang_node {
  const char *name;
};

struct lang_padding_node : lang_node {
  uint32_t output_offset;
  uint32_t size;
  zem_section_record *output_section;
  lang_fill *fill;
};

struct lang_group_node : lang_node {
  lang_node_list children;
};

struct lang_insert_node : lang_node {
  const char *where;
  uint32_t is_before;
};

struct lang_constructors_node : lang_node {};

struct lang_region_name {
  const char *name;
  lang_region_name *next;
};

struct lang_region {
  const char *name;
  lang_region_name *alias_next;
  lang_region *next;
  exp_node *origin_expression;
  uint32_t origin;
  uint32_t length;
  exp_node *length_expression;
  uint32_t current;
  lang_output_node *last_output;
  uint32_t flags;
  uint32_t not_flags;
  bool overflow_reported;
};

// The flags that every new input node copies.
struct lang_input_flag_set {
  unsigned sysrooted : 1;
  unsigned dynamic : 1;
  unsigned needed_for_dynamic : 1;
  unsigned as_needed : 1;
  unsigned whole_archive : 1;
  lang_pushed_flags *pushed;
};

struct lang_pushed_flags {
  lang_input_flag_set flags;
  lang_pushed_flags *next;
};

// Creation kinds of input nodes.
enum lang_file_kind : int {
  LANG_FILE_LIBRARY = 0,
  LANG_FILE_JUST_SYMBOLS = 1,
  LANG_FILE_MARKER = 2,
  LANG_FILE_SCRIPT_ONLY = 3,
  LANG_FILE_SEARCHED = 4,
  LANG_FILE_PLAIN = 5,
};

// Global state of the tree.
extern lang_node_list lang_root_list;
extern lang_node_list *lang_current_list;
extern lang_input_node *lang_input_chain;
// The link field that the next input statement goes into.
extern lang_input_node **lang_input_chain_tail;
extern lang_input_node *lang_loaded_chain;
extern lang_output_node *lang_output_list;
extern lang_node_list lang_constructor_list;
extern lang_output_node *lang_abs_output_node;
extern lang_input_flag_set lang_input_flags;

// Storage from the statement object stack, not cleared.
void *lang_node_alloc(std::size_t size);
// Zero-filled storage of a node type from the statement object stack.
template <typename T>
T *lang_node_new() {
  void *p = lang_node_alloc(sizeof(T));
  return new (p) T{};
}
// A node of the given kind, zero-filled, appended to the current list.
template <typename T>
T *lang_new_statement(uint32_t kind, lang_node_list *list);

// Text that lives for the run (the scanner's and builders' strings), from
// the statement object stack.
char *lang_text_copy(const char *text, std::size_t length);
char *lang_text_copy(const char *text);
void *lang_text_alloc(std::size_t size);

void lang_list_clear(lang_node_list *list);
void lang_list_append(lang_node_list *list, lang_node *node, lang_node **next_field);
void push_stat_ptr(lang_node_list *list);
void pop_stat_ptr();
void lang_list_cut_tail(lang_node_list *list, lang_node_list *earlier_copy);

lang_input_node *lang_new_input_statement(const char *name, int creation_kind, const char *target,
                                          bool add_to_list);
lang_input_node *lang_append_input_node(const char *name, int creation_kind, const char *target);

using lang_node_fn = void (*)(lang_node *node, void *data);
void lang_walk_statements(lang_node_fn fn, void *data);
void lang_walk_statement_list(lang_node_fn fn, void *data, lang_node *first);
void lang_walk_input_nodes(void (*fn)(lang_input_node *node, void *data), void *data);
void lang_for_each_loaded_file(void (*fn)(lang_input_node *node, void *data), void *data);

void lang_init_statements();
lang_output_node *lang_output_node_of_section(const zem_section_record *section);

template <typename T>
T *lang_new_statement(uint32_t kind, lang_node_list *list) {
  T *node = lang_node_new<T>();
  node->kind = kind;
  node->next = nullptr;
  lang_list_append(list, node, &node->next);
  return node;
}
