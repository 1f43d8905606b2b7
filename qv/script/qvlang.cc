// The statement tree: allocation, lists, the stack of current lists, input
// nodes and the walkers.
#include "qv/script/qvlang.h"

#include <cstdlib>
#include <cstring>

#include "qv/msg/config.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlang_report.h"
#include "support/checked_alloc.h"
#include "support/ostack.h"
#include "zem/core/section.h"

// Holds the global state of the statement tree and the code that allocates, links and walks its
// nodes. `lang_init_statements` sets up the empty tree; after that, new statements go to the list
// that `lang_current_list` points to, and the push and pop functions redirect it while a nested
// construct is open. Input nodes are linked twice, by `next` as statements and by `next_input` in
// a chain of their own. The walkers visit a node before its children and pass it to a callback.
lang_node_list lang_root_list;
lang_node_list *lang_current_list;
lang_input_node *lang_input_chain;
lang_input_node *lang_loaded_chain;
lang_output_node *lang_output_list;
lang_node_list lang_constructor_list;
lang_output_node *lang_abs_output_node;
lang_input_flag_set lang_input_flags;
// The static start value lets an input node be chained even before `lang_init_statements` runs.
lang_input_node **lang_input_chain_tail = &lang_input_chain;

namespace {

ostack lang_statement_stack;
bool lang_statement_stack_ready;

// This is the deepest nesting of open lists; one push more aborts the link.
constexpr int kListStackSize = 10;
lang_node_list *lang_list_stack[kListStackSize];
int lang_list_stack_pointer;

void *statement_chunk_get(std::size_t size) { return checked_malloc(size); }
void statement_chunk_put(void *block) { std::free(block); }

}  // namespace

// The stack is set up on the first request, so text and nodes can be allocated before
// `lang_init_statements`, which leaves this storage alone. The memory is not cleared.
void *lang_node_alloc(std::size_t size) {
  if (!lang_statement_stack_ready) {
    ostack_init(&lang_statement_stack, 1000, 0, statement_chunk_get, statement_chunk_put);
    lang_statement_stack_ready = true;
  }
  return ostack_alloc(&lang_statement_stack, size);
}

void *lang_text_alloc(std::size_t size) { return lang_node_alloc(size); }

// `text` needs no terminating NUL, so a piece of a longer string can be copied.
char *lang_text_copy(const char *text, std::size_t length) {
  char *copy = static_cast<char *>(lang_text_alloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *lang_text_copy(const char *text) { return lang_text_copy(text, std::strlen(text)); }

// An empty list points into itself through `tail`. A list copied while empty therefore still
// appends to the original.
void lang_list_clear(lang_node_list *list) {
  list->head = nullptr;
  list->tail = &list->head;
}

// The node's link is not cleared here: the caller must have set it to null, or the list has no
// proper end.
void lang_list_append(lang_node_list *list, lang_node *node, lang_node **next_field) {
  *list->tail = node;
  list->tail = next_field;
}

// Each push needs a matching `pop_stat_ptr`, or later statements land in the wrong list.
void push_stat_ptr(lang_node_list *list) {
  if (lang_list_stack_pointer >= kListStackSize) lang_abort("qv/qvlang", __LINE__, "push_stat_ptr");
  lang_list_stack[lang_list_stack_pointer++] = lang_current_list;
  lang_current_list = list;
}

void pop_stat_ptr() {
  if (lang_list_stack_pointer <= 0) lang_abort("qv/qvlang", __LINE__, "pop_stat_ptr");
  lang_current_list = lang_list_stack[--lang_list_stack_pointer];
}

// Moves what was appended since the copy into `earlier_copy`. With A B at the time of the copy and
// C D added later, `list` keeps A B and the copy gets C D. A list that was empty when copied and
// has grown since fails the head check.
void lang_list_cut_tail(lang_node_list *list, lang_node_list *earlier_copy) {
  if (list->head != earlier_copy->head) lang_internal_error("qv/qvlang", __LINE__);
  // The nodes appended since the copy start at the old tail link.
  lang_node **old_tail = earlier_copy->tail;
  earlier_copy->head = *old_tail;
  // `list->tail` still belongs to the last appended node here, so it must be read before it is
  // reset below. If nothing was appended, the copy becomes a proper empty list.
  earlier_copy->tail = earlier_copy->head != nullptr ? list->tail : &earlier_copy->head;
  *old_tail = nullptr;
  list->tail = old_tail;
}

// The node joins the input chain even when `add_to_list` is false. `name` and `target` are kept as
// pointers, so their text must outlive the node.
lang_input_node *lang_new_input_statement(const char *name, int creation_kind, const char *target,
                                          bool add_to_list) {
  lang_input_node *node = lang_node_new<lang_input_node>();
  node->kind = LANG_INPUT_FILE;
  node->next = nullptr;
  if (add_to_list) lang_list_append(lang_current_list, node, &node->next);
  // The flags are copied by value, so a later option changes only the files that follow it.
  node->sysrooted = lang_input_flags.sysrooted;
  node->dynamic = lang_input_flags.dynamic;
  node->needed_for_dynamic = lang_input_flags.needed_for_dynamic;
  node->as_needed = lang_input_flags.as_needed;
  node->whole_archive = lang_input_flags.whole_archive;
  node->target = target;
  qv_has_input_file = true;
  *lang_input_chain_tail = node;
  lang_input_chain_tail = &node->next_input;

  node->file_name = name;
  node->sym_name = name;
  switch (creation_kind) {
    case LANG_FILE_LIBRARY: {
      std::size_t length = name != nullptr ? std::strlen(name) : 0;
      // Two characters for "-l" and one for the NUL: the name "m" needs 4 bytes and gives "-lm".
      char *sym = static_cast<char *>(lang_text_alloc(length + 3));
      sym[0] = '-';
      sym[1] = 'l';
      if (length > 0) std::memcpy(sym + 2, name, length);
      sym[length + 2] = '\0';
      node->sym_name = sym;
      // ":libm.a" asks for exactly the file "libm.a", while `sym_name` stays "-l:libm.a". A lone
      // ":" is treated as an ordinary name.
      if (name != nullptr && name[0] == ':' && name[1] != '\0') {
        node->file_name = name + 1;
        node->full_name_given = 1;
      }
      node->from_library = 1;
      node->search_dirs = 1;
      node->real = 1;
      break;
    }
    case LANG_FILE_JUST_SYMBOLS:
      node->real = 1;
      node->just_symbols = 1;
      break;
    case LANG_FILE_MARKER:
      node->search_dirs = 1;
      break;
    case LANG_FILE_SCRIPT_ONLY:
      break;
    case LANG_FILE_SEARCHED:
      node->search_dirs = 1;
      node->real = 1;
      break;
    case LANG_FILE_PLAIN:
      node->real = 1;
      break;
    default:
      lang_internal_error("qv/qvlang", __LINE__);
  }
  return node;
}

lang_input_node *lang_append_input_node(const char *name, int creation_kind, const char *target) {
  // A leading "=" stands for the sysroot: with the sysroot "/root", "=/lib/a.o" becomes
  // "/root/lib/a.o".
  if (name != nullptr && name[0] == '=') {
    const char *sysroot = qv_sysroot != nullptr ? qv_sysroot : "";
    std::size_t root_length = std::strlen(sysroot);
    std::size_t rest_length = std::strlen(name + 1);
    char *full = static_cast<char *>(lang_text_alloc(root_length + rest_length + 1));
    std::memcpy(full, sysroot, root_length);
    std::memcpy(full + root_length, name + 1, rest_length + 1);
    // The path already carries the prefix, so this one node is made without the flag, which is
    // then restored for later files.
    unsigned saved = lang_input_flags.sysrooted;
    lang_input_flags.sysrooted = 0;
    lang_input_node *node = lang_new_input_statement(full, creation_kind, target, true);
    lang_input_flags.sysrooted = saved;
    return node;
  }
  return lang_new_input_statement(name, creation_kind, target, true);
}

// `next` is read after the callback and the children are done, so nodes that the callback inserts
// behind the current one are visited too.
void lang_walk_statement_list(lang_node_fn fn, void *data, lang_node *first) {
  for (lang_node *node = first; node != nullptr; node = node->next) {
    fn(node, data);
    switch (node->kind) {
      case LANG_OUTPUT_SECTION: {
        auto *output = static_cast<lang_output_node *>(node);
        // With constraint -1 the callback still sees the output section, but not its children.
        if (output->constraint != -1) lang_walk_statement_list(fn, data, output->children.head);
        break;
      }
      case LANG_GROUP:
        lang_walk_statement_list(fn, data, static_cast<lang_group_node *>(node)->children.head);
        break;
      case LANG_WILDCARD:
        lang_walk_statement_list(fn, data, static_cast<lang_wildcard_node *>(node)->children.head);
        break;
      // The constructor statements live in one shared list, which is walked again for each such
      // node.
      case LANG_CONSTRUCTORS:
        lang_walk_statement_list(fn, data, lang_constructor_list.head);
        break;
      default:
        if (node->kind >= LANG_KIND_COUNT) lang_internal_error("qv/qvlang", __LINE__);
        break;
    }
  }
}

void lang_walk_statements(lang_node_fn fn, void *data) {
  lang_walk_statement_list(fn, data, lang_root_list.head);
}

void lang_walk_input_nodes(void (*fn)(lang_input_node *node, void *data), void *data) {
  for (lang_input_node *node = lang_input_chain; node != nullptr; node = node->next_input) fn(node, data);
}

void lang_for_each_loaded_file(void (*fn)(lang_input_node *node, void *data), void *data) {
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded) fn(node, data);
}

// This resets the builders' settings too, so options and scripts must be handled afterwards or
// their values are lost.
void lang_init_statements() {
  lang_install_message_printers();
  lang_list_clear(&lang_root_list);
  lang_current_list = &lang_root_list;
  lang_list_stack_pointer = 0;
  lang_output_table_init();
  lang_input_chain = nullptr;
  lang_input_chain_tail = &lang_input_chain;
  lang_loaded_chain = nullptr;
  lang_output_list = nullptr;
  lang_list_clear(&lang_constructor_list);
  // The first statement: the placeholder that STARTUP names. It is no
  // input file of its own until STARTUP makes it real.
  bool had_input_file = qv_has_input_file;
  lang_new_input_statement(nullptr, LANG_FILE_MARKER, nullptr, true);
  // Creating a node always sets the flag, so the old value is put back.
  qv_has_input_file = had_input_file;
  lang_abs_output_node = lang_output_lookup("*ABS*", 0, true);
  lang_abs_output_node->section = &zem_abs_section;
  lang_reset_builders();
  lang_regions_reset();
}

// `user_data` must hold the output node or null; the cast checks nothing.
lang_output_node *lang_output_node_of_section(const zem_section_record *section) {
  return static_cast<lang_output_node *>(section->user_data);
}
