// The statement builders of the grammar, the MRI reader and the options,
// and the global settings that scripts may give.
#include "qv/script/qvlang_builders.h"

#include <algorithm>
#include <cstring>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_report.h"
#include "support/chars.h"

// Turns parsed script commands and options into statement nodes and global settings. Most builders
// append one node to the current list; opening a group or an output section redirects that list
// until the matching close. A wildcard statement also gets a section walker chosen from the shape
// of its patterns. An overlay is built over several calls, open, then open and close for each
// section, then close, which share their state through the `lang_overlay_` globals.
const char *lang_entry_symbol;
bool lang_entry_from_command_line;
const char *lang_default_entry_symbol = "start";
// Null means that no format has been chosen yet, which is the only state in which a script may set
// one.
const char *lang_output_format;
int lang_float_mode;
// Kept in script order, unlike the other lists here, which grow at the front.
lang_phdr_entry *lang_phdr_entries;
lang_nocrossref_set *lang_nocrossrefs_lists;
// These four are null outside an overlay. `lang_overlay_members` has the newest section first.
exp_node *lang_overlay_address;
exp_node *lang_overlay_subalign;
exp_node *lang_overlay_max;
lang_overlay_member *lang_overlay_members;
lang_section_name *lang_unique_sections;
bool lang_constructors_sorted;

namespace {

bool startup_file_set;

bool has_wildcard(const char *text) { return std::strpbrk(text, "?*[") != nullptr; }

// The length of the literal prefix of a pattern: the part before the first
// wildcard character, or the whole name and its terminating NUL.
std::size_t literal_prefix_length(const char *pattern) {
  // Counting the NUL keeps a full name apart from a longer one: ".text" (6) and ".text.a" (8)
  // differ at the sixth byte. ".text*" counts only 5, so it matches the start of both.
  std::size_t length = std::strcspn(pattern, "?*[");
  return pattern[length] == '\0' ? length + 1 : length;
}

// A wildcard pattern is simple when a prefix of at least four characters is
// followed by one "*" that ends it.
bool is_simple_wildcard(const char *pattern) {
  std::size_t prefix = std::strcspn(pattern, "?*[");
  // ".text.*" qualifies with a prefix of 6. ".ab*" is too short, and ".text.*x" does not end at
  // the star.
  return prefix >= 4 && pattern[prefix] == '*' && pattern[prefix + 1] == '\0';
}

// Only the shorter prefix is compared. A true result means that some section name might match both
// patterns, not that one exists.
bool patterns_may_overlap(const char *a, const char *b) {
  std::size_t length = std::min(literal_prefix_length(a), literal_prefix_length(b));
  return std::memcmp(a, b, length) == 0;
}

void choose_section_walker(lang_wildcard_node *node) {
  // Each early return below leaves the general walker in place, which is the fallback for patterns
  // of other shapes.
  node->walker = LANG_WALK_GENERAL;
  lang_wildcard_spec *specs[4];
  int count = 0;
  int wildcards = 0;
  for (lang_wildcard_spec *spec = node->sections; spec != nullptr; spec = spec->next) {
    // A pattern without a name, or a fifth pattern, rules out the special walkers; `specs` and
    // `walker_data` hold four.
    if (spec->name == nullptr || count == 4) return;
    if (has_wildcard(spec->name)) {
      if (!is_simple_wildcard(spec->name)) return;
      wildcards++;
    }
    specs[count++] = spec;
  }
  if (count == 0) return;
  // The special walkers are chosen only if no two patterns can claim the same section name.
  for (int i = 0; i < count; i++) {
    for (int j = i + 1; j < count; j++) {
      if (patterns_may_overlap(specs[i]->name, specs[j]->name)) return;
    }
  }
  // One literal and one simple wildcard give 2 * 256 + 1 = 513, which has a walker. Two literals
  // give 512, which has none and stays general.
  auto walker = static_cast<lang_section_walker>(256 * count + wildcards);
  switch (walker) {
    case LANG_WALK_ONE_LITERAL:
    case LANG_WALK_ONE_WILDCARD:
    case LANG_WALK_TWO_ONE_WILDCARD:
    case LANG_WALK_THREE_TWO_WILDCARDS:
    case LANG_WALK_FOUR_TWO_WILDCARDS:
      break;
    default:
      return;
  }
  node->walker = walker;
  // Literals fill the first slots and wildcards follow, each group in script order: ".data.*"
  // before ".data" in the script is stored as ".data", ".data.*".
  int slot = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < count; i++) {
      if (has_wildcard(specs[i]->name) == (pass == 1)) node->walker_data[slot++] = specs[i];
    }
  }
}

// Reverses a list that the grammar built newest first.
lang_wildcard_spec *reverse_specs(lang_wildcard_spec *list) {
  // The links are turned round in place, so the caller's old head ends up as the last node.
  lang_wildcard_spec *reversed = nullptr;
  while (list != nullptr) {
    lang_wildcard_spec *next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

}  // namespace

void lang_add_assignment_statement(exp_node *node) {
  lang_new_statement<lang_assignment_node>(LANG_ASSIGNMENT, lang_current_list)->expression = node;
}

// Any kind other than `LANG_OBJECT_SYMBOLS` is built as a constructors node, so only these two
// kinds may be passed.
void lang_add_plain_statement(uint32_t kind) {
  if (kind == LANG_OBJECT_SYMBOLS)
    lang_new_statement<lang_object_symbols_node>(kind, lang_current_list);
  else
    lang_new_statement<lang_constructors_node>(kind, lang_current_list);
}

void lang_add_target_statement(const char *name) {
  lang_new_statement<lang_target_node>(LANG_TARGET, lang_current_list)->target = name;
}

void lang_add_fill_statement(lang_fill *fill) {
  lang_new_statement<lang_fill_node>(LANG_FILL, lang_current_list)->fill = fill;
}

// The token itself, such as `BYTE` or `QUAD`, is kept as the kind. The value and output position
// stay zero here.
void lang_add_data_statement(int token, exp_node *expression) {
  auto *node = lang_new_statement<lang_data_node>(LANG_DATA, lang_current_list);
  node->data_kind = static_cast<uint32_t>(token);
  node->expression = expression;
}

void lang_add_reloc_statement(int32_t code, const zem_howto_record *howto, zem_section_record *section,
                              const char *symbol_name, exp_node *addend_expression) {
  auto *node = lang_new_statement<lang_reloc_node>(LANG_RELOC, lang_current_list);
  node->reloc_code = code;
  node->howto = howto;
  node->section = section;
  node->symbol_name = symbol_name;
  node->addend_expression = addend_expression;
}

void lang_add_section_address(const char *section_name, exp_node *address, exp_segment_start *segment) {
  auto *node = lang_new_statement<lang_address_node>(LANG_ADDRESS, lang_current_list);
  node->section_name = section_name;
  node->address = address;
  node->segment = segment;
}

void lang_add_insert_statement(const char *where, bool is_before) {
  auto *node = lang_new_statement<lang_insert_node>(LANG_INSERT, lang_current_list);
  node->where = where;
  node->is_before = is_before;
  // A script that inserts is not the main script: the default one is still read.
  qv_saved_script_file = qv_previous_script_file;
}

// For "!NAME" the keyword points one character into the same text, so `text` must live as long as
// the node.
lang_section_flag_keyword *lang_section_flag_keyword_new(const char *text, lang_section_flag_keyword *next) {
  auto *keyword = lang_node_new<lang_section_flag_keyword>();
  keyword->negated = text[0] == '!';
  keyword->keyword = keyword->negated ? text + 1 : text;
  keyword->next = next;
  return keyword;
}

// The new entry goes in front, so repeated calls give a list with the newest name first.
lang_name_list *lang_name_list_new(const char *name, lang_name_list *next) {
  auto *entry = lang_node_new<lang_name_list>();
  entry->name = name;
  entry->next = next;
  return entry;
}

// `shape` stays zero until `lang_build_wildcard_statement` fills it in.
lang_wildcard_spec *lang_wildcard_spec_new(const script_wildcard *spec, lang_wildcard_spec *next) {
  auto *entry = lang_node_new<lang_wildcard_spec>();
  entry->next = next;
  entry->name = spec->name;
  entry->excluded_files = spec->excluded_files;
  entry->sort = spec->sort;
  entry->section_flags = spec->section_flags;
  return entry;
}

// `section_list` arrives newest first and is reversed in place, so the caller must not use its old
// head afterwards. `file_spec` may be null.
void lang_build_wildcard_statement(const script_wildcard *file_spec, lang_wildcard_spec *section_list,
                                   bool keep) {
  section_list = reverse_specs(section_list);
  for (lang_wildcard_spec *spec = section_list; spec != nullptr; spec = spec->next)
    spec->shape = lang_section_pattern_of(spec->name);
  auto *node = lang_new_statement<lang_wildcard_node>(LANG_WILDCARD, lang_current_list);
  if (file_spec != nullptr) {
    const char *name = file_spec->name;
    // A bare "*" is stored as null, the same as no file pattern. A name without wildcards refers
    // to one particular file and so counts as an input file.
    if (name != nullptr && std::strcmp(name, "*") == 0)
      name = nullptr;
    else if (name != nullptr && !has_wildcard(name))
      qv_has_input_file = true;
    node->file_pattern = name;
    // Files have one sort order only; any other sort kind leaves them unsorted.
    node->files_sorted = file_spec->sort == LANG_SORT_BY_NAME;
    node->section_flags = file_spec->section_flags;
    node->excluded_files = file_spec->excluded_files;
  }
  node->sections = section_list;
  node->keep = keep;
  // A zero-filled list has a null `tail`, and the first append would write through it.
  lang_list_clear(&node->children);
  choose_section_walker(node);
}

// Statements go into the group until `lang_close_group`; each open group takes one place on the
// list stack.
void lang_open_group() {
  auto *group = lang_new_statement<lang_group_node>(LANG_GROUP, lang_current_list);
  lang_list_clear(&group->children);
  push_stat_ptr(&group->children);
}

void lang_close_group() { pop_stat_ptr(); }

// The load and section addresses must be set before this call, because the choice of regions
// depends on whether they exist. After the pop, new statements go to the enclosing list again.
void lang_close_output_node(lang_fill *fill, const char *region_name, lang_output_phdr *phdrs,
                            const char *load_region_name) {
  lang_output_node *statement = lang_take_open_output_node();
  lang_resolve_section_regions(region_name, load_region_name, statement->load_address != nullptr,
                               statement->address != nullptr, &statement->region, &statement->load_region);
  lang_output_node *previous = statement->prev_output;
  // A section without addresses or a load region of its own follows its predecessor if both are in
  // the same region. After ".data > ram AT> rom", a plain ".more > ram" is loaded in rom too.
  if (statement->load_region == nullptr && statement->load_address == nullptr &&
      statement->address == nullptr && previous != nullptr && previous->region == statement->region)
    statement->load_region = previous->load_region;
  statement->fill = fill;
  statement->phdrs = phdrs;
  pop_stat_ptr();
}

// A script cannot replace an entry from the command line. Otherwise the latest call wins.
void lang_set_entry_symbol(const char *name, bool from_command_line) {
  if (lang_entry_symbol != nullptr && !from_command_line && lang_entry_from_command_line) return;
  lang_entry_symbol = name;
  lang_entry_from_command_line = from_command_line;
}

void lang_set_default_entry(const char *name) { lang_default_entry_symbol = name; }

// A script only fills an empty setting, while other callers overwrite it. `name` is used when no
// byte order was requested or the variant for it is null.
void lang_set_output_format(const char *name, const char *big, const char *little, bool from_script) {
  if (lang_output_format != nullptr && from_script) return;
  if (qv_run_options.endian == QV_ENDIAN_BIG && big != nullptr)
    name = big;
  else if (qv_run_options.endian == QV_ENDIAN_LITTLE && little != nullptr)
    name = little;
  lang_output_format = name;
}

// The cast relies on the marker node that `lang_init_statements` puts at the head of the root
// list, so nothing may be inserted before it.
void lang_set_startup_file(const char *name) {
  if (startup_file_set) lang_report(_("%P%F: multiple STARTUP files\n"));
  startup_file_set = true;
  // The placeholder is the first statement of the tree.
  auto *placeholder = static_cast<lang_input_node *>(lang_root_list.head);
  placeholder->file_name = name;
  placeholder->sym_name = name;
  placeholder->real = 1;
}

void lang_set_float_mode(int value) { lang_float_mode = value; }

void lang_note_map_option(const char *) {}

// Words may be separated by any mix of commas and white space, and letter case is ignored. An
// unknown word is reported and the loop goes on with the next.
void lang_set_features(const char *text) {
  const char *p = text;
  for (;;) {
    while (*p == ',' || char_is_space(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0') return;
    const char *start = p;
    while (*p != '\0' && *p != ',' && !char_is_space(static_cast<unsigned char>(*p))) p++;
    std::size_t length = static_cast<std::size_t>(p - start);
    // The size includes the NUL, so a word must have exactly 9 characters to be compared at all.
    static constexpr char kSane[] = "SANE_EXPR";
    bool sane = length == sizeof kSane - 1;
    for (std::size_t i = 0; sane && i < length; i++)
      sane = char_to_upper(static_cast<unsigned char>(start[i])) == kSane[i];
    if (sane)
      qv_settings.sane_expr = true;
    else
      lang_report(_("%X%P: unknown feature `%s'\n"), lang_text_copy(start, length));
  }
}

// A repeated name is ignored. The text is copied, so the caller may reuse its buffer.
void lang_add_unique_section(const char *name) {
  for (lang_section_name *entry = lang_unique_sections; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return;
  }
  auto *entry = lang_node_new<lang_section_name>();
  entry->name = lang_text_copy(name);
  entry->next = lang_unique_sections;
  lang_unique_sections = entry;
}

// Unlike the unique sections, the name is not copied and duplicates are kept.
void lang_add_gc_root_name(const char *name) {
  if (name == nullptr) return;
  auto *entry = lang_node_new<zem_symbol_name_node>();
  entry->name = name;
  entry->next = qv_link_params.gc_symbol_list;
  qv_link_params.gc_symbol_list = entry;
}

void lang_add_phdr(const char *name, exp_node *type_expression, bool filehdr, bool phdrs, exp_node *at,
                   exp_node *flags) {
  auto *entry = lang_node_new<lang_phdr_entry>();
  entry->name = name;
  // The type is evaluated at once, with 0 when no expression is given, because the check below
  // needs its number.
  entry->type = static_cast<uint32_t>(exp_int_or_default(type_expression, 0, "program header type"));
  entry->filehdr = filehdr;
  entry->phdrs = phdrs;
  entry->at = at;
  entry->flags = flags;
  bool earlier_load_without_headers = false;
  lang_phdr_entry **tail = &lang_phdr_entries;
  for (; *tail != nullptr; tail = &(*tail)->next) {
    // Type 1 is PT_LOAD. The new entry is not linked yet, so only earlier headers are looked at: a
    // plain PT_LOAD followed by one with FILEHDR is reported.
    if ((*tail)->type == 1 && !(*tail)->filehdr && !(*tail)->phdrs) earlier_load_without_headers = true;
  }
  *tail = entry;
  if (entry->type == 1 && (filehdr || phdrs) && earlier_load_without_headers)
    lang_report(_("%X%P:%S: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them\n"),
                nullptr);
}

// Both commands store the same record, and `only_first` alone tells them apart. The section list
// is kept as passed, not copied.
static void add_nocrossref_set(lang_section_name *sections, bool only_first) {
  auto *set = lang_node_new<lang_nocrossref_set>();
  set->sections = sections;
  set->only_first = only_first;
  set->next = lang_nocrossrefs_lists;
  lang_nocrossrefs_lists = set;
  qv_link_params.notice_all = 1;
}

void lang_add_nocrossrefs_list(lang_section_name *sections) { add_nocrossref_set(sections, false); }
void lang_add_nocrossrefs_to_list(lang_section_name *sections) { add_nocrossref_set(sections, true); }

// State left from an earlier overlay means that it was never closed, and is treated as an internal
// error.
void lang_open_overlay(exp_node *address, exp_node *subalign) {
  if (lang_overlay_address != nullptr || lang_overlay_subalign != nullptr || lang_overlay_max != nullptr ||
      lang_overlay_members != nullptr)
    lang_internal_error("qv/qvlang", __LINE__);
  lang_overlay_address = address;
  lang_overlay_subalign = subalign;
}

void lang_open_overlay_section(const char *name) {
  lang_output_node *statement = lang_open_output_node(name, lang_overlay_address, LANG_SECTION_OVERLAY,
                                                      nullptr, lang_overlay_subalign, nullptr, 0, 0);
  // The first section takes the address given for the overlay; the later ones use ADDR of the
  // first, so they all start at the same place even if no address was given. The test works only
  // before the new member is linked.
  if (lang_overlay_members == nullptr) lang_overlay_address = exp_make_name(ADDR, name);
  auto *member = lang_node_new<lang_overlay_member>();
  member->statement = statement;
  member->next = lang_overlay_members;
  lang_overlay_members = member;
  exp_node *size = exp_make_name(SIZEOF, name);
  // The expression grows with each section: for .a, .b and .c it is MAX (MAX (SIZEOF (.a), SIZEOF
  // (.b)), SIZEOF (.c)).
  lang_overlay_max = lang_overlay_max == nullptr ? size : exp_make_binary(MAX_K, lang_overlay_max, size);
}

void lang_close_overlay_section(lang_fill *fill, lang_output_phdr *phdrs) {
  const char *name = lang_overlay_members->statement->name;
  // The default region is only provisional, as `lang_close_overlay` overwrites it. Closing first
  // puts the two symbol assignments after the section and not inside it.
  lang_close_output_node(fill, "*default*", phdrs, nullptr);
  std::size_t length = std::strlen(name);
  char *stripped = static_cast<char *>(lang_text_alloc(length + 1));
  char *out = stripped;
  for (const char *p = name; *p != '\0'; p++) {
    // Characters that cannot stand in a C name are dropped: ".text-1" gives "text1" and the symbol
    // "__load_start_text1".
    if (char_is_alnum(static_cast<unsigned char>(*p)) || *p == '_') *out++ = *p;
  }
  *out = '\0';
  auto symbol = [&](const char *prefix) {
    std::size_t prefix_length = std::strlen(prefix);
    char *text = static_cast<char *>(lang_text_alloc(prefix_length + std::strlen(stripped) + 1));
    std::memcpy(text, prefix, prefix_length);
    std::strcpy(text + prefix_length, stripped);
    return text;
  };
  lang_add_assignment_statement(exp_make_provide(symbol("__load_start_"), exp_make_name(LOADADDR, name), false));
  // The stop symbol is the address just past the last loaded byte, so stop minus start is the
  // size.
  exp_node *stop = exp_make_binary('+', exp_make_name(LOADADDR, name), exp_make_name(SIZEOF, name));
  lang_add_assignment_statement(exp_make_provide(symbol("__load_stop_"), stop, false));
}

// Settings for the whole overlay arrive only here, at its end, so they are applied to the finished
// sections in a second pass.
void lang_close_overlay(exp_node *at, bool nocrossrefs, lang_fill *fill, const char *region_name,
                        lang_output_phdr *phdrs, const char *load_region_name) {
  lang_region *region = nullptr;
  lang_region *load_region = nullptr;
  lang_resolve_section_regions(region_name, load_region_name, at != nullptr, false, &region, &load_region);
  if (lang_overlay_members != nullptr) {
    // The head of the list is the last section in the script. Its update moves the dot past the
    // largest member: with sizes 0x100 and 0x300, to the start plus 0x300.
    lang_output_node *last = lang_overlay_members->statement;
    last->updates_dot = 1;
    last->dot_update = exp_make_assign(".", exp_make_binary('+', lang_overlay_address, lang_overlay_max), false);
  }
  lang_section_name *names = nullptr;
  for (lang_overlay_member *member = lang_overlay_members; member != nullptr; member = member->next) {
    lang_output_node *statement = member->statement;
    // A fill or header list given for the section itself wins over that of the overlay; the
    // regions are always replaced.
    if (statement->fill == nullptr) statement->fill = fill;
    statement->region = region;
    statement->load_region = load_region;
    if (statement->phdrs == nullptr) statement->phdrs = phdrs;
    // The end of the list is the first section in the script. It alone takes the overlay's load
    // address and becomes a normal section.
    if (member->next == nullptr) {
      statement->load_address = at;
      statement->type = LANG_SECTION_NORMAL;
    }
    if (nocrossrefs) {
      auto *name = lang_node_new<lang_section_name>();
      name->name = statement->name;
      // Adding in front while walking from newest to oldest puts the names back in script order.
      name->next = names;
      names = name;
    }
  }
  if (names != nullptr) lang_add_nocrossrefs_list(names);
  // `lang_open_overlay` refuses to start unless all four are null again.
  lang_overlay_address = nullptr;
  lang_overlay_subalign = nullptr;
  lang_overlay_max = nullptr;
  lang_overlay_members = nullptr;
}

// Runs as part of `lang_init_statements`. A new setting in this group needs a line here, or its
// old value survives a restart; the old nodes are only dropped, not freed.
void lang_reset_builders() {
  lang_entry_symbol = nullptr;
  lang_entry_from_command_line = false;
  lang_default_entry_symbol = "start";
  lang_output_format = nullptr;
  lang_float_mode = 0;
  lang_phdr_entries = nullptr;
  lang_nocrossrefs_lists = nullptr;
  lang_overlay_address = nullptr;
  lang_overlay_subalign = nullptr;
  lang_overlay_max = nullptr;
  lang_overlay_members = nullptr;
  lang_unique_sections = nullptr;
  lang_constructors_sorted = false;
  lang_output_file_name = "a.out";
  lang_output_file_name_set = false;
  startup_file_set = false;
}
