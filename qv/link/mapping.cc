// Output sections behind output-section statements, the mapping pass that
// attaches every selected input section to its output section (building the
// output section's flags as it goes), and the removal of output sections
// that stayed empty.
#include "qv/link/mapping.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "qv/link/layout.h"
#include "qv/link/select.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "support/filenames.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

// Walks the statement tree and gives input sections their output sections. For a wildcard it first
// collects the matches, then orders them, then attaches them one by one; attaching creates the
// output section when needed and merges flags, alignment and entry size into it. Once
// output_section is set, later statements leave the section alone, so script order decides who
// gets it. Attaching also fills a list of inputs per output section, which the removal of empty
// sections reads, so lang_clear_output_maps has to come after lang_strip_empty_output_sections.
lang_output_node *lang_common_section;
// Raised by each full mapping and each map printing; lang_mapping_reset sets it back to 0.
uint32_t lang_assignment_pass_count;

namespace {

constexpr const char *kSource = "qv/qvlang";
constexpr const char *kDiscard = "/DISCARD/";
// Once true, sections attached later still get an output section but are no longer added to its
// input list.
bool maps_cleared;

zem_file *output_file() { return qv_link_params.output; }

bool relocatable() { return qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE; }

// Adds at the tail, so the list keeps attachment order. A null tail means an empty list, which is
// why head and tail must be cleared together.
void append_to_map(zem_section_record *out, zem_section_record *in) {
  auto *entry = lang_node_new<lang_section_map_entry>();
  entry->section = in;
  auto *tail = static_cast<lang_section_map_entry *>(out->map_tail);
  if (tail != nullptr)
    tail->next = entry;
  else
    out->map_head = entry;
  out->map_tail = entry;
}

// ---- selection and ordering of one wildcard statement's sections ----

struct selected {
  zem_section_record *section;
  // The order asked for by the pattern that matched; it may differ between sections of one
  // wildcard.
  uint32_t sort;
};

struct mapping_walk {
  // The output section statement that encloses the wildcard and will receive the sections.
  lang_output_node *statement;
  std::vector<selected> sections;  // in the order the walker visits them
};

bool unsorted(uint32_t sort) { return sort == LANG_SORT_NONE || sort == LANG_SORT_UNSORTED; }

// The file name that file sorting compares: the archive's name first, then
// the member's own name on a tie.
int compare_files(const zem_section_record *a, const zem_section_record *b) {
  const zem_file *fa = a->owner, *fb = b->owner;
  const zem_file *aa = fa->containing_archive, *ab = fb->containing_archive;
  // A member of liba.a is compared with a plain b.o as "liba.a" against "b.o".
  const int r = fname_compare(aa != nullptr ? aa->file_name : fa->file_name,
                              ab != nullptr ? ab->file_name : fb->file_name);
  // With no archive on either side the files' own names have just been compared, so the tie
  // stands.
  if (r != 0 || (aa == nullptr && ab == nullptr)) return r;
  return fname_compare(fa->file_name, fb->file_name);
}

void collect_selected(lang_wildcard_node *, lang_wildcard_spec *spec, zem_section_record *s,
                      lang_section_flag_filter *, lang_input_node *, void *data) {
  auto *walk = static_cast<mapping_walk *>(data);
  if (lang_is_unique_section(s, walk->statement)) return;
  // A match that comes without a pattern has no sort order and keeps its arrival place.
  walk->sections.push_back({s, spec != nullptr ? spec->sort : LANG_SORT_NONE});
}

// Where a section goes when each one is put before the first child it sorts
// ahead of (by file name, then by its own order), else at the end.
lang_node **sorted_insert_link(lang_wildcard_node *w, const selected &x) {
  // Works on the link rather than the node, so the caller can splice at the head, in the middle or
  // at the end in the same way.
  lang_node **link = &w->children.head;
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->kind != LANG_INPUT_SECTION) continue;
    const zem_section_record *child = static_cast<lang_input_section_node *>(*link)->section;
    if (w->files_sorted) {
      const int r = compare_files(x.section, child);
      // The new section's file sorts later, so its own order is not consulted; that matters only
      // between sections whose files compare equal.
      if (r > 0) continue;
      if (r < 0) return link;
    }
    // The strict comparison places equal sections after those already there: adding a second b to
    // a, b, c puts it just before c.
    if (!unsorted(x.sort) && compare_section(x.sort, x.section, child) < 0) return link;
  }
  return link;
}

// Attaches one section at its sorted place among the children, one at a
// time; used only when the sections do not share one order.
void attach_one_in_place(lang_wildcard_node *w, const selected &x, lang_output_node *statement) {
  if (!w->files_sorted && unsorted(x.sort)) {
    lang_attach_input_section(&w->children, x.section, w->section_flags, statement);
    return;
  }
  // Attaching appends to a list and may also reject the section, so it works on a temporary list
  // whose node is then spliced in.
  lang_node_list added;
  lang_list_clear(&added);
  lang_node **link = sorted_insert_link(w, x);
  lang_attach_input_section(&added, x.section, w->section_flags, statement);
  // The section was discarded, filtered out or already mapped, so there is nothing to splice.
  if (added.head == nullptr) return;
  lang_node *node = added.head;
  node->next = *link;
  // The list's tail is the address of its last next pointer. Without this, a later append would
  // write through the old link and lose the new node.
  if (*link == nullptr) w->children.tail = &node->next;
  *link = node;
}

// The sort-by-name fast path: what a binary tree that sends a new section
// left while it sorts before the node yields. Sections without a sort order
// go to the far right in arrival order.
void order_as_tree(std::vector<selected> &all) {
  auto tail = std::stable_partition(all.begin(), all.end(),
                                    [](const selected &x) { return !unsorted(x.sort); });
  // If no section has a sort order, the range is empty; the test below then holds and the sort
  // does nothing.
  const uint32_t order = all.begin() != tail ? all.front().sort : LANG_SORT_NONE;
  if (std::all_of(all.begin(), tail, [order](const selected &x) { return x.sort == order; })) {
    std::stable_sort(all.begin(), tail, [order](const selected &a, const selected &b) {
      return compare_section(order, a.section, b.section) < 0;
    });
    return;
  }
  // With mixed orders no single comparison fits the whole range, so each section is inserted by
  // its own order, after those it ties with.
  std::vector<selected> placed;
  for (auto it = all.begin(); it != tail; ++it) {
    auto at = std::upper_bound(placed.begin(), placed.end(), *it,
                               [](const selected &x, const selected &y) {
                                 return compare_section(x.sort, x.section, y.section) < 0;
                               });
    placed.insert(at, *it);
  }
  // Both ranges have the same length, so the unsorted sections behind them stay untouched.
  std::copy(placed.begin(), placed.end(), all.begin());
}

// Orders the sections of one wildcard statement and attaches them. When
// every section goes through the same sorted insertion, placing each after
// the last child it does not sort ahead of is a stable sort, done so in
// linear-logarithmic time; mixed orders take the insertion one by one.
void attach_ordered(lang_wildcard_node *w, mapping_walk *walk) {
  std::vector<selected> &all = walk->sections;
  // The general walker is ruled out before walker_data is read, and file sorting needs the
  // comparison further down.
  const bool fast = w->walker != LANG_WALK_GENERAL && w->walker_data[0] != nullptr &&
                    w->walker_data[0]->sort == LANG_SORT_BY_NAME && !w->files_sorted;
  if (fast) {
    order_as_tree(all);
  } else if (!all.empty()) {
    const uint32_t order = all.front().sort;
    const bool one_order =
        std::all_of(all.begin(), all.end(), [order](const selected &x) { return x.sort == order; });
    if (!one_order) {
      for (const selected &x : all) attach_one_in_place(w, x, walk->statement);
      all.clear();
      // These sections are attached already; going on would hand them to the loop below again.
      return;
    }
    // With neither file nor section order the arrival order is already the right one.
    if (w->files_sorted || !unsorted(order)) {
      const bool files = w->files_sorted != 0;
      std::stable_sort(all.begin(), all.end(), [files, order](const selected &a, const selected &b) {
        if (files) {
          // The file decides first; the section order is used within one file name. Both ties
          // return false, which keeps arrival order.
          const int r = compare_files(a.section, b.section);
          if (r != 0) return r < 0;
        }
        return !unsorted(order) && compare_section(order, a.section, b.section) < 0;
      });
    }
  }
  // The walk settled most selections by the names' keys, without reading
  // the records, which lie far apart: they are asked for a few places ahead.
  for (size_t i = 0; i < all.size(); ++i) {
    // The bound keeps the look-ahead inside the vector; the prefetches are hints and do not change
    // the result.
    if (i + kLangPrefetchDistance < all.size()) {
      const zem_section_record *ahead = all[i + kLangPrefetchDistance].section;
      __builtin_prefetch(&ahead->flags);
      __builtin_prefetch(&ahead->output_section);
    }
    lang_attach_input_section(&w->children, all[i].section, w->section_flags, walk->statement);
  }
  all.clear();
}

// Collecting and attaching are separate steps because the order can be settled only when all
// matches are known.
void map_wildcard(lang_wildcard_node *w, lang_output_node *statement) {
  mapping_walk walk{statement, {}};
  // A section with an output section already is left as it is.
  lang_walk_wildcard(w, collect_selected, &walk, true);
  attach_ordered(w, &walk);
  // The first statement with a COMMON pattern is remembered; later ones do not replace it.
  if (lang_common_section == nullptr)
    for (lang_wildcard_spec *spec = w->sections; spec != nullptr; spec = spec->next)
      if (spec->name != nullptr && std::strcmp(spec->name, "COMMON") == 0) {
        lang_common_section = statement;
        break;
      }
}

// Lets a statement that maps no input still have a section, for example one holding just an
// assignment. The absolute statement is left without one.
void create_if_missing(lang_output_node *statement, uint32_t flags) {
  if (statement != nullptr && statement->section == nullptr &&
      statement != lang_abs_output_node)
    lang_create_output_section(statement, flags);
}

void data_section_flags(lang_output_node *statement) {
  uint32_t flags;
  switch (statement->type) {
    case LANG_SECTION_NOT_ALLOCATED: flags = ZEM_SEC_HAS_CONTENTS; break;
    case LANG_SECTION_NOLOAD:
      // Where NOLOAD sections are allocated they keep their address space without contents; for
      // COFF and XCOFF it is the other way round.
      flags = lang_noload_is_allocated() ? ZEM_SEC_NEVER_LOAD | ZEM_SEC_ALLOC
                                         : ZEM_SEC_NEVER_LOAD | ZEM_SEC_HAS_CONTENTS;
      break;
    default: flags = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_ALLOC | ZEM_SEC_LOAD; break;
  }
  if (statement->section == nullptr)
    lang_create_output_section(statement, flags);
  else
    statement->section->flags |= flags;
}

bool wanted_by_constraint(lang_output_node *o) {
  // Other nonzero values, including the -1 of a failed test, are never mapped by this pass.
  if (o->constraint != 0 && o->constraint != ONLY_IF_RO && o->constraint != ONLY_IF_RW)
    return false;
  if (o->constraint == 0) return true;
  // Has to run first, as it settles all_input_readonly, which the choice below reads.
  lang_check_readonly_inputs(o->children.head, o);
  const bool wanted = o->constraint == ONLY_IF_RO ? o->all_input_readonly != 0
                                                  : o->all_input_readonly == 0;
  // The mark lasts: the strip and clear loops skip statements with a negative constraint.
  // ONLY_IF_RO with one writable input ends here.
  if (!wanted) o->constraint = -1;
  return wanted;
}

}  // namespace

bool lang_noload_is_allocated() {
  const zem_flavour flavour = output_file()->target->flavour;
  return flavour != ZEM_FLAVOUR_COFF && flavour != ZEM_FLAVOUR_XCOFF;
}

// ADDR, LOADADDR and SIZEOF refer to a section, so it is created without flags even if no input
// has reached it yet. The last operand is followed by the loop and the others by recursion.
void lang_create_named_output_sections(exp_node *node) {
  while (node != nullptr) {
    switch (node->node_class) {
      case EXP_BINARY:
        lang_create_named_output_sections(node->binary.lhs);
        node = node->binary.rhs;
        continue;
      case EXP_TRINARY:
        lang_create_named_output_sections(node->trinary.cond);
        lang_create_named_output_sections(node->trinary.lhs);
        node = node->trinary.rhs;
        continue;
      case EXP_UNARY: node = node->unary.child; continue;
      case EXP_ASSIGN:
      case EXP_PROVIDE:
      case EXP_PROVIDED: node = node->assign.src; continue;
      case EXP_ASSERT: node = node->assertion.child; continue;
      case EXP_NAME:
        if ((node->token == ADDR || node->token == LOADADDR || node->token == SIZEOF) &&
            node->name.name != nullptr) {
          lang_output_node *o = lang_output_lookup(node->name.name, 0, false);
          // The discard name is skipped because creating a section for it is reported as an error.
          // A section that exists already ends the chain when two addresses refer to each other.
          if (o != nullptr && o->section == nullptr && std::strcmp(o->name, kDiscard) != 0)
            lang_create_output_section(o, 0);
        }
        return;
      default: return;
    }
  }
}

void lang_create_output_section(lang_output_node *statement, uint32_t flags) {
  if (std::strcmp(statement->name, kDiscard) == 0)
    msg_einfo(_("%P%F: Illegal use of `%s' section\n"), kDiscard);
  zem_file *output = output_file();
  zem_section_record *s = nullptr;
  // A SPECIAL statement always gets a new section, even if one of that name exists; others share
  // the existing one, and flags then go unused.
  if (statement->constraint != SPECIAL) s = zem_find_section(output, statement->name);
  if (s == nullptr) s = zem_add_duplicate_section_with_flags(output, statement->name, flags);
  if (s == nullptr)
    msg_einfo(_("%P%F: output format %s cannot represent section called %s: %E\n"),
              output->target->name, statement->name);
  // Set before the address expressions are followed, because they can lead back to this statement
  // and must find its section present.
  statement->section = s;
  // An output section is its own output section at offset 0, so address sums written for input
  // sections also hold for symbols defined in it.
  s->output_section = s;
  s->output_offset = 0;
  s->user_data = statement;
  lang_create_named_output_sections(statement->address);
  lang_create_named_output_sections(statement->load_address);
  // The value -1 stands for no requested alignment; otherwise it is a power of two, so 4 means 16
  // bytes.
  if (statement->section_align != -1)
    s->alignment_power = static_cast<uint32_t>(statement->section_align);
}

void lang_attach_input_section(lang_node_list *list, zem_section_record *section,
                               lang_section_flag_filter *filter, lang_output_node *statement) {
  if ((section->flags & ZEM_SEC_EXCLUDE) != 0 || std::strcmp(statement->name, kDiscard) == 0 ||
      (zem_strips_debugging(&qv_link_params) && (section->flags & ZEM_SEC_DEBUGGING) != 0)) {
    // Pointing a dropped section at the absolute section marks it as taken, so a later wildcard
    // does not pick it up again.
    if (section->output_section == nullptr) section->output_section = &zem_abs_section;
    return;
  }
  if (filter != nullptr) {
    zem_file *output = output_file();
    if (output->target->match_section_flags != nullptr &&
        !output->target->match_section_flags(&qv_link_params, filter, section))
      return;
  }
  if (section->output_section != nullptr) return;

  uint32_t flags = section->flags & ~ZEM_SEC_NEVER_LOAD;
  // Link-once, duplicate and reloc flags matter to a further link, so a final output does not
  // inherit them.
  if (!relocatable()) flags &= ~(ZEM_SEC_LINK_ONCE | ZEM_SEC_LINK_DUPLICATES | ZEM_SEC_RELOC);
  switch (statement->type) {
    case LANG_SECTION_NOT_ALLOCATED: flags &= ~ZEM_SEC_ALLOC; break;
    case LANG_SECTION_NOLOAD:
      flags &= ~ZEM_SEC_LOAD;
      flags |= ZEM_SEC_NEVER_LOAD;
      flags &= lang_noload_is_allocated() ? ~ZEM_SEC_HAS_CONTENTS : ~ZEM_SEC_ALLOC;
      break;
    default: break;
  }
  // Creation waits for the first accepted input, so a wildcard that matches nothing makes no
  // section.
  if (statement->section == nullptr) lang_create_output_section(statement, flags);
  zem_section_record *out = statement->section;
  // One writable input is enough to make the whole output section writable.
  if ((flags & ZEM_SEC_READONLY) == 0) out->flags &= ~ZEM_SEC_READONLY;
  // linker_mark of an output section: it has received an input.
  const bool first = out->linker_mark == 0;
  if (!first) {
    // Dropped so that the OR below cannot turn READONLY back on: a writable input followed by a
    // read-only one stays writable.
    flags &= ~ZEM_SEC_READONLY;
    constexpr uint32_t merge_bits = ZEM_SEC_MERGE | ZEM_SEC_STRINGS;
    // Merging survives only if the merge and string bits agree and the entry sizes match. With
    // entry sizes 1 and 4 both sides lose the bits.
    if ((out->flags & merge_bits) != (flags & merge_bits) ||
        ((out->flags & ZEM_SEC_MERGE) != 0 && out->entry_size != section->entry_size)) {
      out->flags &= ~merge_bits;
      flags &= ~merge_bits;
    }
  }
  out->flags |= flags;
  if (first) {
    out->linker_mark = 1;
    zem_file *output = output_file();
    if (output->target->init_section_private_data != nullptr)
      output->target->init_section_private_data(section->owner, section, output, out,
                                                &qv_link_params);
    // Later inputs are compared with this entry size, so it comes from the first one.
    if ((flags & ZEM_SEC_MERGE) != 0) out->entry_size = section->entry_size;
  }
  // The strictest input wins: powers 2 and 4 give 4, or 16 bytes.
  if (section->alignment_power > out->alignment_power)
    out->alignment_power = section->alignment_power;
  section->output_section = out;
  if (!maps_cleared) append_to_map(out, section);
  auto *node = lang_new_statement<lang_input_section_node>(LANG_INPUT_SECTION, list);
  node->section = section;
}

// Target is passed by value, so a TARGET statement affects later siblings and what they contain,
// but not the list outside.
void lang_map_input_sections(lang_node *first, const char *target, lang_output_node *enclosing) {
  for (lang_node *n = first; n != nullptr; n = n->next) {
    switch (n->kind) {
      case LANG_WILDCARD:
        map_wildcard(static_cast<lang_wildcard_node *>(n), enclosing);
        break;
      case LANG_CONSTRUCTORS:
        lang_map_input_sections(lang_constructor_list.head, target, enclosing);
        break;
      case LANG_OUTPUT_SECTION: {
        auto *o = static_cast<lang_output_node *>(n);
        // The children of a rejected output section are not visited, which leaves their inputs
        // free for another statement.
        if (wanted_by_constraint(o)) lang_map_input_sections(o->children.head, target, o);
        break;
      }
      case LANG_TARGET: target = static_cast<lang_target_node *>(n)->target; break;
      case LANG_GROUP:
        lang_map_input_sections(static_cast<lang_group_node *>(n)->children.head, target,
                                enclosing);
        break;
      case LANG_DATA:
        lang_create_named_output_sections(static_cast<lang_data_node *>(n)->expression);
        // Data makes the section hold contents even if no input is mapped to it.
        if (enclosing != nullptr && enclosing != lang_abs_output_node) data_section_flags(enclosing);
        break;
      case LANG_FILL:
      case LANG_OBJECT_SYMBOLS:
      case LANG_RELOC:
      case LANG_PADDING:
      case LANG_INPUT_FILE: create_if_missing(enclosing, 0); break;
      case LANG_ASSIGNMENT:
        create_if_missing(enclosing, 0);
        lang_create_named_output_sections(static_cast<lang_assignment_node *>(n)->expression);
        break;
      case LANG_ADDRESS: {
        auto *a = static_cast<lang_address_node *>(n);
        // An address tied to a segment that is already in use is ignored.
        if (a->segment != nullptr && a->segment->used) break;
        // The statement is created if the script has none, so an address can be set for a section
        // not yet described.
        lang_output_node *o = lang_output_lookup(a->section_name, 0, true);
        o->address = a->address;
        create_if_missing(o, 0);
        break;
      }
      case LANG_INPUT_SECTION:
      case LANG_OUTPUT:
      case LANG_INSERT: break;
      default:
        // Known kinds without a case need no mapping; a value beyond the last kind is an internal
        // error.
        if (n->kind >= LANG_KIND_COUNT) msg_internal_error(kSource, __LINE__);
        break;
    }
  }
}

void lang_map_all_input_sections() {
  // One link per process; starting clean here also serves links run one
  // after another in the same process.
  lang_common_section = nullptr;
  maps_cleared = false;
  ++lang_assignment_pass_count;
  lang_begin_indexed_walks();
  lang_map_input_sections(lang_root_list.head, nullptr, nullptr);
  // Closes the indexed walks opened before the mapping; the wildcard walks happen between the two
  // calls.
  lang_end_indexed_walks();
}

void lang_strip_empty_output_sections() {
  // The decision needs sizes, so a marking pass is run unless one is already in effect. The
  // regions are rewound afterwards so that the trial sizing does not use up their space.
  if (exp_eval_state.phase != PHASE_MARK) {
    exp_eval_state.phase = PHASE_MARK;
    exp_eval_state.dataseg.phase = DATASEG_NONE;
    lang_size_sections_pass(nullptr, false);
    lang_rewind_regions();
  }
  zem_file *output = output_file();
  const bool emits_relocs = relocatable() || qv_link_params.emit_relocs;
  for (lang_output_node *o = lang_output_list; o != nullptr; o = o->next_output) {
    zem_section_record *s = o->section;
    if (o->constraint < 0 || s == nullptr || o == lang_abs_output_node) continue;
    // A section with a recorded size or a KEEP flag is not empty for this purpose.
    if (s->size_before_relax != 0 || (s->flags & ZEM_SEC_KEEP) != 0) continue;
    if ((s->flags & ZEM_SEC_EXCLUDE) != 0) continue;  // already out of the list
    bool needed = false;
    for (auto *e = static_cast<lang_section_map_entry *>(s->map_head); e != nullptr && !needed;
         e = e->next)
      needed = (e->section->flags & ZEM_SEC_EXCLUDE) == 0 &&
               ((e->section->flags & ZEM_SEC_LINKER_CREATED) != 0 || emits_relocs);
    if (needed) continue;
    // A statement that moves the dot must still be processed, so it loses its section but is not
    // ignored.
    if (!o->updates_dot) o->ignored = 1;
    s->flags |= ZEM_SEC_EXCLUDE;
    // The loop follows the statement list, so taking the section out of the output file does not
    // disturb it.
    zem_unlink_section(output, s);
    --output->section_count;
  }
}

void lang_clear_output_maps() {
  // Calling this again does nothing, since no entries are added after the first time.
  if (maps_cleared) return;
  for (lang_output_node *o = lang_output_list; o != nullptr; o = o->next_output) {
    if (o->section == nullptr || o->constraint < 0 || o == lang_abs_output_node) continue;
    o->section->map_head = nullptr;
    o->section->map_tail = nullptr;
  }
  maps_cleared = true;
}

// Also zeroes the pass count, which lang_map_all_input_sections only raises.
void lang_mapping_reset() {
  lang_common_section = nullptr;
  lang_assignment_pass_count = 0;
  maps_cleared = false;
}
