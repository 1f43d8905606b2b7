// INSERT AFTER/BEFORE, the insertion point after an output statement, the
// orphan pass, the search for a statement by section flags, and the making
// and placing of a new output statement for an orphan.
#include "qv/link/orphans.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "qv/link/mapping.h"
#include "qv/link/qvemul.h"
#include "qv/link/regions_usage.h"
#include "qv/link/select.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Gives a home to input sections that no description selected and carries out INSERT AFTER/BEFORE.
// Statement tree, chain of output statements and section list of the output file must agree in
// order, so a move in one is matched in the others. Placement walks the loaded inputs, takes
// sections without an output section as orphans and, unless they are discarded, offers them to the
// emulation before falling back to a statement of the section's own name. Nodes are spliced
// through addresses of links, after which list tails are repaired.
constexpr uint32_t kOrphanMask = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_ALLOC | ZEM_SEC_LOAD |
                                 ZEM_SEC_READONLY | ZEM_SEC_CODE | ZEM_SEC_SMALL_DATA |
                                 ZEM_SEC_THREAD_LOCAL;

zem_file *output_file() { return qv_link_params.output; }
bool relocatable() { return qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE; }

// Fixes the tails of the lists a node chain may have been put at the end of.
void fix_tails(lang_node *last) {
  if (last->next != nullptr) return;
  // A list's tail points at its final null link. When that link is no longer null, the chain was
  // hung there, and the tail has to move behind the chain's last node.
  for (lang_node_list *list : {&lang_root_list, lang_current_list})
    if (list != nullptr && *list->tail != nullptr) list->tail = &last->next;
}

// Puts `s` right before `before` (at the end when null).
void link_section_before(zem_file *f, zem_section_record *s, zem_section_record *before) {
  s->next = before;
  s->prev = before != nullptr ? before->prev : f->last_section;
  if (s->prev != nullptr)
    s->prev->next = s;
  else
    f->first_section = s;
  if (before != nullptr)
    before->prev = s;
  else
    f->last_section = s;
}

// The section of the statement or of the nearest earlier one that has one.
zem_section_record *section_at_or_before(lang_output_node *o) {
  for (; o != nullptr; o = o->prev_output)
    if (o->section != nullptr && o != lang_abs_output_node) return o->section;
  return nullptr;
}

// Moves the output sections of [first, last] to follow the found statement's.
void move_run_sections(lang_output_node *first, lang_output_node *last, lang_output_node *found) {
  zem_file *f = output_file();
  std::vector<zem_section_record *> run;
  for (lang_output_node *o = first;; o = o->next_output) {
    if (o->section != nullptr && o->section->owner == f &&
        (o->section->flags & ZEM_SEC_EXCLUDE) == 0)
      run.push_back(o->section);
    if (o == last) break;
  }
  if (run.empty()) return;
  zem_section_record *anchor = section_at_or_before(found);
  if (anchor == run.back()) return;
  for (zem_section_record *s : run) zem_unlink_section(f, s);
  // Read after the unlinking, since before it the next section could be one of the run. With
  // anchor A followed by C, the run X, Y gives A, X, Y, C.
  zem_section_record *before = anchor != nullptr ? anchor->next : f->first_section;
  for (zem_section_record *s : run) link_section_before(f, s, before);
}

bool is_dot_assignment(const lang_node *n) {
  if (n->kind != LANG_ASSIGNMENT) return false;
  const exp_node *e = static_cast<const lang_assignment_node *>(n)->expression;
  return e->node_class != EXP_ASSERT &&
         (e->node_class == EXP_ASSIGN || e->node_class == EXP_PROVIDE ||
          e->node_class == EXP_PROVIDED) &&
         std::strcmp(e->assign.dst, ".") == 0;
}

lang_output_node *find_for_insert(const lang_insert_node *insert) {
  lang_output_node *found = lang_output_lookup(insert->where, 0, false);
  // BEFORE is turned into AFTER the preceding statement. Skipping negative constraints passes over
  // the run that is itself about to move, as lang_process_inserts has marked it.
  if (found != nullptr && insert->is_before) {
    found = found->prev_output;
    while (found != nullptr && found->constraint < 0) found = found->prev_output;
  }
  if (found == nullptr) msg_einfo(_("%F%P: %s not found for insert\n"), insert->where);
  return found;
}

void restore_constraints(lang_output_node *first, lang_output_node *last) {
  for (lang_output_node *o = first; o != nullptr; o = o->next_output) {
    // Undoes the marking of lang_process_inserts, which is its own inverse: 0 became -2 and
    // returns to 0, 1 became -3 and returns to 1. The value -1 maps to itself and is left alone.
    if (o->constraint <= -2) o->constraint = -2 - o->constraint;
    if (o == last) break;
  }
}

// Gives an orphan statement address 0 when its contents have no place in memory.
void address_zero_if_unplaced(lang_output_node *o, const zem_section_record *s) {
  if (o->address == nullptr &&
      (relocatable() || (s->flags & (ZEM_SEC_LOAD | ZEM_SEC_ALLOC)) == 0))
    o->address = exp_make_number(0);
}

bool plain_identifier(const char *name) {
  // The high-bit test holds the name to ASCII whatever the locale's isalnum says. `my_sec1`
  // passes, `.text` fails at its dot, and an empty name is refused.
  for (const char *p = name; *p != '\0'; ++p)
    if (!(std::isalnum(static_cast<unsigned char>(*p)) && (*p & 0x80) == 0) && *p != '_')
      return false;
  return *name != '\0';
}

exp_node *provide_dot(const char *format, const char *section_name) {
  const char lead = output_file()->target->symbol_leading_char;
  std::string name;
  if (lead != '\0' && lead != ' ') name += lead;
  name += format;
  name += section_name;
  exp_node *dot = exp_make_name(NAME, ".");
  return exp_make_provide(lang_text_copy(name.c_str()), dot, false);
}

// The order of the tests matters: symbol-only inputs, excluded sections and commons leave before
// the orphan policy is applied, so they give neither error nor warning.
void orphan_one(zem_section_record *s, lang_input_node *input) {
  if (input->just_symbols) {
    if (output_file()->target->mark_symbols_only != nullptr)
      output_file()->target->mark_symbols_only(s, &qv_link_params);
    return;
  }
  if ((s->flags & ZEM_SEC_EXCLUDE) != 0) {
    // Giving it an output section also keeps later walks from taking it for an orphan, as they
    // test for null.
    s->output_section = &zem_abs_section;
    return;
  }
  if (std::strcmp(s->name, "COMMON") == 0) {
    if (relocatable() && !qv_run_options.force_common_definition) return;
    if (lang_common_section == nullptr) lang_common_section = lang_output_lookup(".bss", 0, true);
    lang_attach_input_section(&lang_common_section->children, s, nullptr, lang_common_section);
    return;
  }
  lang_output_node *o;
  if (qv_settings.orphan_handling == QV_ORPHAN_DISCARD) {
    o = lang_output_lookup("/DISCARD/", 0, true);
    address_zero_if_unplaced(o, s);
    lang_attach_input_section(&o->children, s, nullptr, o);
  } else {
    if (qv_settings.orphan_handling == QV_ORPHAN_ERROR)
      msg_einfo(_("%X%P: error: unplaced orphan section `%A' from `%B'.\n"), s, s->owner);
    const int constraint =
        qv_settings.unique_orphan_sections || lang_is_unique_section(s, nullptr) ? SPECIAL : 0;
    o = emul_place_orphan_section(s, s->name, constraint);
    if (o == nullptr) {
      o = lang_output_lookup(s->name, constraint, true);
      address_zero_if_unplaced(o, s);
      lang_attach_input_section(&o->children, s, nullptr, o);
    }
  }
  if (qv_settings.orphan_handling == QV_ORPHAN_WARN)
    msg_einfo(_("%P: warning: orphan section `%A' from `%B' being placed in section `%s'.\n"), s,
              s->owner, o->name);
}

bool flags_agree(uint32_t a, uint32_t b, uint32_t mask) { return ((a ^ b) & mask) == 0; }

struct flag_candidate {
  lang_output_node *statement;
  uint32_t flags;
  bool accepted;  // by the match predicate (or there is none)
};

}  // namespace

// Returns the address of a link, so the caller can splice without knowing the node before it. The
// walk stops at the next output section or at the end of the list.
lang_node **lang_insert_point_after(lang_output_node *statement) {
  lang_node **candidate = nullptr;
  lang_node **link = &statement->next;
  const bool from_abs = statement == lang_abs_output_node;
  for (; *link != nullptr; link = &(*link)->next) {
    lang_node *n = *link;
    switch (n->kind) {
      case LANG_ASSIGNMENT:
        // The place behind an assignment to the location counter is a candidate, so that an orphan
        // put there starts at the new address. One directly behind the absolute statement does not
        // count.
        if (is_dot_assignment(n) && !(from_abs && n == statement->next)) candidate = &n->next;
        break;
      case LANG_WILDCARD:
      case LANG_INPUT_SECTION:
      case LANG_OBJECT_SYMBOLS:
      case LANG_FILL:
      case LANG_DATA:
      case LANG_RELOC:
      case LANG_PADDING:
      case LANG_CONSTRUCTORS: candidate = nullptr; break;
      case LANG_OUTPUT_SECTION: {
        // With `.text`, `. = ALIGN(4096)` and an allocated `.data`, the search after `.text`
        // returns the link behind the assignment. If the next section has inputs but is not
        // allocated, the candidate is ignored and the link right before that section is returned.
        const zem_section_record *s = static_cast<lang_output_node *>(n)->section;
        if (candidate != nullptr &&
            (s == nullptr || s->map_head == nullptr || (s->flags & ZEM_SEC_ALLOC) != 0))
          return candidate;
        return link;
      }
      default: break;
    }
  }
  return link;
}

// Output statements met since the last INSERT form a run. An INSERT moves that run, with
// everything else between the absolute statement and itself, to its target, and the scan starts
// over.
void lang_process_inserts() {
  lang_node *start = lang_abs_output_node->next;
  lang_output_node *run_first = nullptr, *run_last = nullptr;
  std::unordered_set<const lang_insert_node *> done;
  lang_node *n = start;
  while (n != nullptr) {
    if (n->kind == LANG_OUTPUT_SECTION) {
      auto *o = static_cast<lang_output_node *>(n);
      // Marks the run's members: constraints of 0 and above become -2 or lower, so find_for_insert
      // steps over them. Each way out of a run has to restore them.
      o->constraint = -2 - o->constraint;
      if (run_first == nullptr) run_first = o;
      run_last = o;
      n = n->next;
      continue;
    }
    if (n->kind != LANG_INSERT) {
      n = n->next;
      continue;
    }
    auto *insert = static_cast<lang_insert_node *>(n);
    // A moved INSERT stays in the tree (the map shows it) but acts once;
    // the statements before it are not part of a later one's run.
    if (!done.insert(insert).second) {
      if (run_first != nullptr) restore_constraints(run_first, run_last);
      run_first = run_last = nullptr;
      n = n->next;
      continue;
    }
    lang_output_node *found = find_for_insert(insert);
    if (run_first != nullptr) {
      restore_constraints(run_first, run_last);
      lang_move_output_nodes(run_first, run_last, &found->next_output);
      move_run_sections(run_first, run_last, found);
    }
    // Move everything from after *ABS* through the INSERT to its place.
    lang_node *first = lang_abs_output_node->next;
    lang_abs_output_node->next = insert->next;
    if (insert->next == nullptr) lang_root_list.tail = &lang_abs_output_node->next;
    lang_node **at = lang_insert_point_after(found);
    insert->next = *at;
    *at = first;
    fix_tails(insert);
    run_first = run_last = nullptr;
    // Starting over reaches the moved statements again at their new place. The set of finished
    // INSERTs then closes their run, so no INSERT acts twice and the loop ends.
    n = lang_abs_output_node->next;
  }
  if (run_first != nullptr) restore_constraints(run_first, run_last);
}

void lang_place_orphans() {
  for (lang_input_node *input = lang_loaded_chain; input != nullptr; input = input->next_loaded) {
    if (input->file == nullptr) continue;
    uint32_t count;
    if (zem_section_record *const *sections = lang_indexed_sections(input, &count)) {
      for (uint32_t i = 0; i < count; ++i) {
        if (i + kLangPrefetchDistance < count)
          __builtin_prefetch(&sections[i + kLangPrefetchDistance]->output_section);
        if (sections[i]->output_section == nullptr) orphan_one(sections[i], input);
      }
      // Sections that placing made for this input follow the indexed ones.
      for (zem_section_record *s = sections[count - 1]->next; s != nullptr; s = s->next)
        if (s->output_section == nullptr) orphan_one(s, input);
      continue;
    }
    // `next` is read after the placement, so sections appended to this file meanwhile are visited
    // as well.
    for (zem_section_record *s = input->file->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) orphan_one(s, input);
  }
}

// Looks for the statement that an orphan with `flags` should join or follow: first by agreement
// under kOrphanMask, then by looser rules for each kind. `exact` is set only in the first case;
// null means no place was found.
lang_output_node *lang_output_node_for_flags(zem_section_record *section, uint32_t flags,
                                             lang_output_node **exact,
                                             lang_orphan_match_fn match) {
  std::vector<flag_candidate> candidates;
  // The absolute statement is no candidate. A statement without a section is judged by its own
  // flags and accepted without asking the predicate, which takes a section.
  for (lang_output_node *o = lang_abs_output_node != nullptr ? lang_abs_output_node->next_output
                                                            : lang_output_list;
       o != nullptr; o = o->next_output) {
    const bool has_section = o->section != nullptr;
    candidates.push_back({o, has_section ? o->section->flags : o->flags,
                          !has_section || match == nullptr || match(o->section, section)});
  }
  lang_output_node *found = nullptr;
  for (const flag_candidate &c : candidates)
    if (c.accepted && flags_agree(c.flags, flags, kOrphanMask)) found = c.statement;
  if (found != nullptr) {
    if (exact != nullptr) *exact = found;
    return found;
  }
  constexpr uint32_t base = ZEM_SEC_HAS_CONTENTS | ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  const bool alloc = (flags & ZEM_SEC_ALLOC) != 0;
  if (alloc && (flags & ZEM_SEC_THREAD_LOCAL) != 0) {
    // Zero-filled thread-local data is compared as if it were loaded, so it can follow `.tdata`,
    // or `.data` when no thread-local section exists yet.
    const uint32_t wanted = flags | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
    bool seen_tls = false;
    for (const flag_candidate &c : candidates) {
      if (flags_agree(c.flags, wanted, ZEM_SEC_THREAD_LOCAL | ZEM_SEC_ALLOC)) {
        // A loaded orphan must not come behind zero-filled thread-local data. With `.data`,
        // `.tdata`, `.tbss` and a loaded read-only thread-local orphan, `.tdata` is found first;
        // `.tbss` then lacks LOAD and ends the search there.
        if ((c.flags & ZEM_SEC_LOAD) == 0 && (flags & ZEM_SEC_LOAD) != 0) return found;
        found = c.statement;
        seen_tls = true;
      } else if (seen_tls) {
        // Thread-local sections stay adjacent: the first other section behind them ends the
        // search.
        return found;
      } else if (flags_agree(c.flags, wanted, base)) {
        found = c.statement;
      }
    }
    return found;
  }
  for (const flag_candidate &c : candidates) {
    if (!c.accepted) continue;
    // The bits each kind leaves out decide where it may go. Code ignores READONLY; read-only data
    // ignores CODE, so it may follow `.text`; plain zero-filled data needs only ALLOC to agree and
    // lands behind the last accepted allocated statement. Unallocated sections compare DEBUGGING
    // alone.
    bool ok;
    if (!alloc)
      ok = flags_agree(c.flags, flags, ZEM_SEC_DEBUGGING);
    else if ((flags & ZEM_SEC_CODE) != 0)
      ok = flags_agree(c.flags, flags,
                       base | ZEM_SEC_CODE | ZEM_SEC_SMALL_DATA | ZEM_SEC_THREAD_LOCAL);
    else if ((flags & ZEM_SEC_READONLY) != 0)
      ok = flags_agree(c.flags, flags, base | ZEM_SEC_READONLY | ZEM_SEC_SMALL_DATA) ||
           (flags_agree(c.flags, flags, base | ZEM_SEC_READONLY) &&
            (c.flags & ZEM_SEC_SMALL_DATA) == 0);
    else if ((flags & ZEM_SEC_SMALL_DATA) != 0)
      ok = flags_agree(c.flags, flags, base | ZEM_SEC_THREAD_LOCAL) ||
           ((c.flags & ZEM_SEC_SMALL_DATA) != 0 && (flags & ZEM_SEC_HAS_CONTENTS) == 0);
    else if ((flags & ZEM_SEC_HAS_CONTENTS) != 0)
      ok = flags_agree(c.flags, flags, base | ZEM_SEC_SMALL_DATA | ZEM_SEC_THREAD_LOCAL);
    else
      ok = flags_agree(c.flags, flags, ZEM_SEC_ALLOC);
    if (ok) found = c.statement;
  }
  // The second try drops the predicate and cannot recurse again, as `match` is null then.
  // Agreement found this way is not reported through `exact`.
  if (found == nullptr && match != nullptr && alloc)
    return lang_output_node_for_flags(section, flags, nullptr, nullptr);
  return found;
}

// Opens the statement `name`, attaches the section and, when `after` is given, positions the
// result behind it. New orphans sharing a `place` line up in call order: `.foo` and then `.bar`
// behind `.data` give `.data`, `.foo`, `.bar`.
lang_output_node *lang_place_orphan_section(zem_section_record *section, const char *name,
                                            int constraint, lang_output_node *after,
                                            lang_orphan_place *place, exp_node *address,
                                            lang_node_list *add_to) {
  lang_orphan_place unshared{};
  if (place == nullptr) place = &unshared;
  lang_node_list private_list;
  if (after != nullptr) {
    lang_list_clear(&private_list);
    // New nodes are gathered on a private list, to be spliced in later as one chain. The
    // pop_stat_ptr call below has to match this.
    push_stat_ptr(&private_list);
  }
  const bool loaded_or_alloc = (section->flags & (ZEM_SEC_LOAD | ZEM_SEC_ALLOC)) != 0;
  if (relocatable() || !loaded_or_alloc) address = exp_make_number(0);
  // SPECIAL always makes a statement of its own.
  const bool is_new = constraint == SPECIAL || lang_output_lookup(name, constraint, false) == nullptr;
  lang_output_node *o = lang_open_output_node(name, address, LANG_SECTION_NORMAL, nullptr,
                                              nullptr, nullptr, constraint, 0);
  // A section that joins an existing statement must not define the symbols again, hence the test
  // for a new one.
  const bool start_stop = qv_settings.build_constructors && is_new && plain_identifier(name);
  if (start_stop) lang_add_assignment_statement(provide_dot("__start_", name));
  lang_attach_input_section(add_to != nullptr ? add_to : &o->children, section, nullptr, o);
  // An orphan with a place in memory shares region, load region and program headers with the
  // statement it follows; others take the default region.
  if (after != nullptr && loaded_or_alloc) {
    const char *region = after->region != nullptr ? after->region->name : lang_default_region_name;
    const char *load_region = after->load_region != nullptr ? after->load_region->name : nullptr;
    lang_close_output_node(nullptr, region, after->phdrs, load_region);
  } else {
    lang_close_output_node(nullptr, lang_default_region_name, nullptr, nullptr);
  }
  if (start_stop) {
    exp_node *stop = provide_dot("__stop_", name);
    lang_add_assignment_statement(stop);
    if (o->section != nullptr) {
      // Define both at once so that references seen before sizing resolve.
      lang_node *start_node = o->children.head;
      uint32_t dot = o->section->address;
      if (start_node != nullptr && start_node->kind == LANG_ASSIGNMENT)
        exp_eval_in_section(static_cast<lang_assignment_node *>(start_node)->expression,
                            o->section, &dot);
      dot = o->section->address + section->size;
      exp_eval_in_section(stop, o->section, &dot);
    }
  }
  if (after == nullptr) return o;
  pop_stat_ptr();
  if (o->section == nullptr) return o;

  zem_file *f = output_file();
  zem_section_record *s = o->section;
  if (place->section_link == nullptr && after != lang_abs_output_node) {
    if (zem_section_record *anchor = section_at_or_before(after))
      if (anchor != s) place->section_link = &anchor->next;
  }
  if (place->section_link == nullptr) place->section_link = &f->first_section;
  zem_section_record *before = *place->section_link;
  if (before != s && s->next != before) {
    zem_unlink_section(f, s);
    before = *place->section_link;
    link_section_before(f, s, before);
  }
  place->section_link = &s->next;

  if (private_list.head != nullptr) {
    lang_node *last = private_list.head;
    while (last->next != nullptr) last = last->next;
    lang_node **at;
    // The first orphan of a place searches for its spot; later ones continue at the links left by
    // the one before.
    if (place->statement_link == nullptr) {
      at = lang_insert_point_after(after);
      place->output_link = &after->next_output;
    } else {
      at = place->statement_link;
    }
    last->next = *at;
    *at = private_list.head;
    fix_tails(last);
    // This is the link behind the whole chain, so a `__stop_` assignment stays next to its
    // statement when the next orphan arrives.
    place->statement_link = &last->next;
    // The new statement was made at the end of lang_output_list; it goes to
    // the place's link there too, so the list walks in layout order.
    if (place->output_link != nullptr) {
      lang_move_output_nodes(o, o, place->output_link);
      place->output_link = &o->next_output;
    }
  }
  return o;
}
