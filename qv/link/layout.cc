// Sizing and address assignment: the sizing pass that places every output
// section, input section, data item and padding; the data-segment
// adjustments; the relaxation loop; the assignment pass that gives script
// symbols their values; and the allocation of common symbols.
#include "qv/link/layout.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "qv/link/linkdriver.h"
#include "qv/link/mapping.h"
#include "qv/link/regions_usage.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

// Pads made while no fill is in effect point here, so the fill of a statement made by insert_pad
// is not null.
lang_fill lang_empty_fill = {0, {0}};

namespace {

constexpr const char *kSource = "qv/qvlang";

// State of the assignment pass.
zem_section_record *current_output_section;
// Set when a top-level assignment to dot is passed and cleared at the next allocated output
// section. In between, lang_section_for_dot looks forward first, because dot then describes what
// follows rather than what came before.
bool prefer_next_section;
// The assignment evaluated last in this pass; lang_section_for_dot starts its forward search at
// the statement after it.
lang_assignment_node *current_assignment;
bool common_heading_printed;

zem_file *output_file() { return qv_link_params.output; }
bool relocatable() { return qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE; }

// Thread-local data with nothing to load, such as .tbss. Outside a relocatable link it does not
// advance dot, so the next section may start at the same address.
bool tls_without_load(uint32_t flags) {
  return (flags & (ZEM_SEC_THREAD_LOCAL | ZEM_SEC_LOAD)) == ZEM_SEC_THREAD_LOCAL;
}

// `power` is the base-two logarithm of the alignment: 0x1003 with power 4 gives (0x1003 + 0xf) &
// ~0xf = 0x1010. Powers of 32 and more leave the value alone, since shifting a 32-bit value that
// far is undefined.
uint32_t align_up(uint32_t value, uint32_t power) {
  if (power == 0 || power >= 32) return value;
  const uint32_t mask = (uint32_t{1} << power) - 1;
  return (value + mask) & ~mask;
}

// A reloc without a howto takes no bytes. Both passes ask here, so they advance dot by the same
// amount.
uint32_t reloc_field_size(const lang_reloc_node *r) {
  return r->howto != nullptr ? zem_get_reloc_size(r->howto) : 0;
}

zem_section_record *section_of(lang_output_node *statement) {
  return statement != nullptr ? statement->section : nullptr;
}

// Reuses the padding statement before or at `link` when it belongs to the
// same output section, else makes one at `link`.
lang_padding_node *insert_pad(lang_node_list *list, lang_node *before, lang_node **link,
                              lang_fill *fill, uint32_t size, zem_section_record *out,
                              uint32_t dot) {
  lang_padding_node *pad = nullptr;
  // Sizing walks the same list many times. For an input section the pad of an earlier walk is the
  // statement before it; for an assignment to dot it is the one at `link`. Finding it again keeps
  // the list from growing with each walk.
  if (before != nullptr && before->kind == LANG_PADDING &&
      static_cast<lang_padding_node *>(before)->output_section == out)
    pad = static_cast<lang_padding_node *>(before);
  else if (*link != nullptr && (*link)->kind == LANG_PADDING &&
           static_cast<lang_padding_node *>(*link)->output_section == out)
    pad = static_cast<lang_padding_node *>(*link);
  if (pad == nullptr) {
    pad = lang_node_new<lang_padding_node>();
    pad->kind = LANG_PADDING;
    pad->output_section = out;
    pad->fill = fill != nullptr ? fill : &lang_empty_fill;
    pad->next = *link;
    // The list's tail is the address of its last `next` slot. When the pad goes into that slot the
    // tail has to move on, or the next append would overwrite the pad.
    if (list->tail == link) list->tail = &pad->next;
    *link = pad;
  }
  pad->output_offset = dot - out->address;
  pad->size = size;
  // The size is the end of the pad measured from the section start: with the section at 0x1000,
  // dot at 0x1005 and 3 bytes of padding, the offset is 5 and the size becomes 8.
  out->size = dot + size - out->address;
  return pad;
}

void no_region_message(lang_output_node *o) {
  if (qv_run_options.check_section_addresses)
    msg_einfo(_("%P%F: error: no memory region specified for loadable section `%s'\n"), o->name);
  msg_einfo(_("%P: warning: no memory region specified for loadable section `%s'\n"), o->name);
}

// When the list holds this region and nothing else, the script declared no other memory, and
// landing in the default region deserves no message.
bool default_region_warrants_message(lang_region *region) {
  lang_region *list = lang_region_list;
  if (list == nullptr) return false;
  return list != region || list->next != nullptr;
}

// The last output statement before `o` whose section the layout keeps in
// memory, when it runs in the same region and loads into the same load
// region as `o` (which has one); else null.
const lang_output_node *previous_in_same_regions(const lang_output_node *o) {
  // Overlay sections share run addresses but load one after another, so the distance of the
  // section before says nothing about theirs.
  if (o->load_region == nullptr || o->type == LANG_SECTION_OVERLAY) return nullptr;
  for (const lang_output_node *p = o->prev_output; p != nullptr; p = p->prev_output) {
    // Skipped statements take no place in memory. The first one that does settles the answer: if
    // it uses other regions the result is null, and nothing earlier is tried.
    if (p->constraint < 0 || p->ignored || p->section == nullptr ||
        (p->section->flags & ZEM_SEC_ALLOC) == 0)
      continue;
    return p->region == o->region && p->load_region == o->load_region ? p : nullptr;
  }
  return nullptr;
}

// Notes how far a section start moved in this sizing walk, for the
// relaxation's bound on moves.
void note_move(uint32_t before, uint32_t after) {
  // Addresses are unsigned, so the smaller is taken from the larger: a move from 0x2000 to 0x1ff0
  // counts as 16 instead of wrapping.
  const uint32_t moved = after > before ? after - before : before - after;
  if (moved > qv_link_params.relax_move_now) qv_link_params.relax_move_now = moved;
}

// A section placed at `offset` in its output section.
void place_at(zem_section_record *s, uint32_t offset) {
  note_move(s->output_offset, offset);
  s->output_offset = offset;
}

// Settles the run address, sizes the children from it, settles the load address, then advances dot
// and the regions, and returns the new dot. The order matters: children are placed relative to the
// run address, and a load region can advance only from a known load address. `relax` is null in
// walks that must not relax.
uint32_t size_output_section(lang_output_node *o, uint32_t dot, bool *relax, bool check) {
  if (o->constraint == -1) return dot;
  if (o->address != nullptr) {
    o->vma_done = 0;
    uint32_t slot = dot;
    exp_eval_in_section(o->address, &zem_abs_section, &slot);
    const exp_result &r = exp_eval_state.result;
    // A result relative to a section is made absolute: 0x10 in a section at 0x400000 gives
    // 0x400010. An invalid result is tolerated while marking and reported in later phases.
    if (r.valid)
      dot = r.value + (r.section != nullptr ? r.section->address : 0);
    else if (exp_eval_state.phase != PHASE_MARK)
      msg_einfo(_("%F%S: non constant or forward reference address expression for section %s\n"),
                o->address, o->name);
  }
  zem_section_record *s = o->section;
  // A statement without a section takes no space, but its address expression has already moved
  // dot.
  if (s == nullptr) return dot;

  uint32_t newdot = dot;
  uint32_t delta = 0;
  uint32_t alignment = 0;
  const bool is_abs = o == lang_abs_output_node;
  if (is_abs) {
    if (s->address != 0) msg_internal_error(kSource, __LINE__);
  } else {
    if (o->address == nullptr) {
      lang_region *def = lang_default_region();
      // The default region is only a fallback, so it is chosen anew from the section's current
      // flags in each walk. A region other than the default stays as it is.
      if (o->region == nullptr ||
          ((s->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD)) != 0 && o->region == def)) {
        o->region = lang_default_region_for(s);
        if (!o->ignored && (s->flags & ZEM_SEC_ALLOC) != 0 && !tls_without_load(s->flags) &&
            !relocatable() && check && o->region == lang_default_region() &&
            default_region_warrants_message(o->region) && exp_eval_state.phase != PHASE_MARK)
          no_region_message(o);
      }
      // The region's own position wins over the dot passed in. A top-level assignment to dot still
      // has its effect, because the assignment case writes it to the default region's position.
      newdot = o->region->current;
      alignment = s->alignment_power;
    } else {
      // With an explicit address only the alignment asked for in the script counts; the alignment
      // collected from the input sections does not move the start.
      alignment = o->section_align > 0 ? static_cast<uint32_t>(o->section_align) : 0;
    }
    // From 0x10234 with power 4 the start becomes 0x10240 and delta 12. Delta is kept because the
    // load address may have to move by the same amount.
    if (alignment > 0) {
      const uint32_t aligned = align_up(newdot, alignment);
      delta = aligned - newdot;
      newdot = aligned;
      // Aligning the start is ordinary for a section that just follows its region, so that is
      // reported on request. Moving an address that the script spelled out is reported without
      // asking.
      if (delta != 0 && (qv_settings.warn_section_align || o->address != nullptr) &&
          exp_eval_state.phase != PHASE_MARK)
        msg_einfo(_("%P: warning: changing start of section %s by %lu bytes\n"), o->name,
                  static_cast<unsigned long>(delta));
    }
    // This has to come before the new address is stored, since the old one is the other end of the
    // move.
    note_move(s->address, newdot);
    s->address = newdot;
    // The load address begins equal to the run address and stays so when none of the cases further
    // down applies.
    s->load_address = newdot;
    s->address_fixed = 1;
    s->output_offset = 0;
  }

  // The walk raises s->size as it places the children, so the size must have been cleared by
  // lang_rewind_regions before any repeated walk.
  lang_size_sections_1(&o->children, o, o->fill, newdot, relax, check);
  o->vma_done = 1;

  // Input sections in an ignored output section get offsets but no space, which is why its size is
  // expected to be zero.
  if (is_abs || o->ignored) {
    if (s->size != 0 && !is_abs) msg_internal_error(kSource, __LINE__);
  } else {
    dot = s->address;
    const uint32_t block = o->block_size != 0 ? o->block_size : 1;
    uint32_t end = dot + s->size;
    // The end is rounded, not the size. At 0x1008 with 0x30 bytes and a block of 0x20, the end
    // goes from 0x1038 to 0x1040 and the size becomes 0x38. Division is used so that the block
    // need not be a power of two.
    if (block > 1) end = (end + block - 1) / block * block;
    s->size = end - s->address;
  }

  // The load address.
  lang_region *r = o->region != nullptr ? o->region : lang_default_region();
  // The cases run from most to least specific: an expression in the script, the neighbour's
  // distance for a section with nothing to load, the load region's position, and last the distance
  // used by the previous section of the run region.
  if (o->load_address != nullptr) {
    s->load_address = exp_absolute_or_default(o->load_address, 0, "load base");
  } else if (const lang_output_node *previous =
                 (s->flags & ZEM_SEC_LOAD) == 0 ? previous_in_same_regions(o) : nullptr;
             previous != nullptr) {
    // Nothing of this section goes to its load region, so the region's
    // current address says nothing about it; it keeps the VMA-to-LMA
    // distance of the section before it, as every section of one segment
    // must, however many such sections follow a loaded one.
    s->load_address = dot + previous->section->load_address - previous->section->address;
  } else if (o->load_region != nullptr) {
    uint32_t lma = o->load_region->current;
    // Adding delta repeats the shift the run address got, so both sides move by the same number of
    // bytes. Otherwise the load address is aligned by itself: by the script's alignment alone in a
    // separate load region, by the run alignment when both regions are the same.
    if (o->align_lma_with_input) {
      lma += delta;
    } else {
      const uint32_t power =
          o->load_region != o->region
              ? (o->section_align > 0 ? static_cast<uint32_t>(o->section_align) : 0)
              : alignment;
      lma = align_up(lma, power);
    }
    s->load_address = lma;
  } else if (r->last_output != nullptr && (s->flags & ZEM_SEC_ALLOC) != 0 &&
             r->last_output->section != nullptr) {
    const zem_section_record *last = r->last_output->section;
    // A nonempty section that lies wholly below the last one does not continue it, so it keeps its
    // load address equal to its run address.
    if (dot < last->address && s->size != 0 && dot + s->size <= last->address) {
      if (last->load_address != last->address)
        msg_einfo(_("%P: warning: dot moved backwards before `%s'\n"), o->name);
    } else {
      // An overlay loads right behind the last section's image. Other sections keep the distance:
      // with the last one running at 0x20000000 and loading at 0x08001000, dot 0x20000100 loads at
      // 0x08001100.
      uint32_t lma = o->type == LANG_SECTION_OVERLAY
                         ? last->load_address + last->size
                         : dot + last->load_address - last->address;
      s->load_address = align_up(lma, alignment);
    }
  }
  o->lma_done = 1;
  if (is_abs || o->ignored) return dot;

  // The section recorded here is the base for later load addresses. An empty one counts when it
  // opens the region with a load address of its own, or does not lie below the last one. Sections
  // with a load region are left out, since that region keeps its own position.
  if ((s->flags & ZEM_SEC_ALLOC) != 0 && !tls_without_load(s->flags) &&
      (s->size != 0 || (r->last_output == nullptr && s->load_address != s->address) ||
       (r->last_output != nullptr && r->last_output->section != nullptr &&
        dot >= r->last_output->section->address)) &&
      o->load_region == nullptr && !relocatable())
    r->last_output = o;

  const uint32_t advance = (tls_without_load(s->flags) && !relocatable()) ? 0 : s->size;
  dot += advance;
  if (o->dot_update != nullptr) {
    uint32_t slot = dot;
    exp_eval_in_section(o->dot_update, &zem_abs_section, &slot);
    dot = slot;
  }
  // Sections that are neither allocated nor loaded, such as debug information, leave the region's
  // position alone. For the rest it follows dot, even after an explicit address, so the next
  // section continues from there.
  if (o->region != nullptr && (s->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD)) != 0) {
    o->region->current = dot;
    if (check) lang_check_region(o, o->region, o->address, s->address);
    // A separate load region fills up only with bytes that are really loaded, unless its addresses
    // have to stay in step with the run addresses.
    if (o->load_region != nullptr && o->load_region != o->region &&
        ((s->flags & ZEM_SEC_LOAD) != 0 || o->align_lma_with_input)) {
      o->load_region->current = s->load_address + advance;
      if (check) lang_check_region(o, o->load_region, nullptr, s->load_address);
    }
  }
  return dot;
}

// Leading underscores do not count: `end`, `_end` and `__end` all match, `edata` does not.
bool is_end_symbol(const char *name) {
  while (*name == '_') ++name;
  return std::strcmp(name, "end") == 0;
}

// The destination of an assignment-class expression, or null for others.
const char *assignment_destination(const exp_node *e) {
  if (e->node_class == EXP_ASSIGN || e->node_class == EXP_PROVIDE ||
      e->node_class == EXP_PROVIDED)
    return e->assign.dst;
  return nullptr;
}

zem_section_record *enclosing_section_or_undefined(lang_output_node *o) {
  return o != nullptr && o->section != nullptr ? o->section : &zem_und_section;
}

// Sizing walks and assignment passes both bump the counter, so this value flips from each pass to
// the next.
unsigned pass_iteration() { return lang_assignment_pass_count & 1; }

// The expression evaluator reaches the layout through these hooks, so they are set before a pass
// evaluates anything.
void connect_layout_to_expressions() {
  exp_link.section_for_dot = lang_section_for_dot;
  exp_link.iteration = pass_iteration;
}

// Output sections that are no longer in the output file's section list.
bool removed_from_output(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_EXCLUDE) != 0;
}

bool alloc_not_tls(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_ALLOC) != 0 && (s->flags & ZEM_SEC_THREAD_LOCAL) == 0;
}

void print_common_line(const char *name, uint32_t common_size, zem_file *owner) {
  if (qv_settings.map_file == nullptr) return;
  if (!common_heading_printed) {
    msg_minfo("%s", _("\nAllocating common symbols\n"));
    msg_minfo("%s", _("Common symbol       size              file\n\n"));
    common_heading_printed = true;
  }
  msg_minfo("%T", name);
  // %T prints the demangled name; its printed width is what counts here.
  size_t width = std::strlen(name);
  // The size column starts 20 characters in. A 6-letter name gets 14 spaces; one of 19 or more
  // goes on a line of its own, and the next line is indented by the full 20.
  if (width >= 19) {
    msg_minfo("\n");
    width = 0;
  }
  msg_minfo("%s", std::string(20 - width, ' ').c_str());
  char size[32];
  std::snprintf(size, sizeof size, "%lx", static_cast<unsigned long>(common_size));
  msg_minfo("0x%s", size);
  const size_t used = std::strlen(size);
  msg_minfo("%s", std::string(used < 16 ? 16 - used : 1, ' ').c_str());
  msg_minfo("%B\n", owner);
}

// Limits a walk of the symbol table to some alignment powers: ascending takes those up to the
// limit, otherwise those from the limit upwards.
struct common_walk {
  int limit;  // -1: no limit
  bool ascending;
};

// The walks over a list of statements read the record of each input
// section, and one output section's input sections come from many files:
// their records lie far apart. A scout some statements ahead asks for the
// parts a walk reads (the sizes and flags, the owner) before they are needed.
class record_scout {
 public:
  // In a list shorter than the distance the scout is null from the start and its steps do nothing.
  // Pads inserted or stepped over may change the lead a little, which is harmless because
  // prefetching affects no result.
  explicit record_scout(lang_node *first) : ahead_(first) {
    for (int i = 0; i < kDistance && ahead_ != nullptr; ++i) ahead_ = ahead_->next;
  }
  void step() {
    if (ahead_ == nullptr) return;
    if (ahead_->kind == LANG_INPUT_SECTION) {
      const zem_section_record *section = static_cast<lang_input_section_node *>(ahead_)->section;
      const auto *record = reinterpret_cast<const char *>(section);
      __builtin_prefetch(record);
      __builtin_prefetch(record + offsetof(zem_section_record, alignment_power));
      __builtin_prefetch(record + offsetof(zem_section_record, owner));
    }
    ahead_ = ahead_->next;
  }

 private:
  static constexpr int kDistance = 12;  // measured: 6 to 24 do about as well
  lang_node *ahead_;
};

}  // namespace

uint32_t lang_data_size(uint32_t data_kind) {
  switch (data_kind) {
    case QUAD:
    case SQUAD: return 8;
    case LONG: return 4;
    case SHORT: return 2;
    case BYTE: return 1;
    default: msg_abort(kSource, __LINE__, "lang_size_sections_1");
  }
}

// Places each statement at dot and returns the dot after the list. Nested lists are walked with
// the same enclosing section, so offsets and sizes keep building up in one output section.
uint32_t lang_size_sections_1(lang_node_list *list, lang_output_node *enclosing, lang_fill *fill,
                              uint32_t dot, bool *relax_again, bool check_regions) {
  lang_node *before = nullptr;
  record_scout scout(list->head);
  // `link` is the slot that points at the current statement, which lets a pad be inserted in front
  // of it in a singly linked list.
  for (lang_node **link = &list->head; *link != nullptr; before = *link, link = &(*link)->next) {
    scout.step();
    lang_node *n = *link;
    zem_section_record *out = section_of(enclosing);
    switch (n->kind) {
      case LANG_OUTPUT_SECTION:
        dot = size_output_section(static_cast<lang_output_node *>(n), dot, relax_again,
                                  check_regions);
        break;
      case LANG_ASSIGNMENT: {
        auto *a = static_cast<lang_assignment_node *>(n);
        uint32_t newdot = dot;
        // Evaluating the expression may leave 1 or 2 here. Clearing it before and after ties the
        // signal to this one assignment. The statement that raised it is remembered, and later
        // walks must get the signal from the same one.
        exp_eval_state.dataseg.relro = 0;
        exp_eval_in_section(a->expression, enclosing_section_or_undefined(enclosing), &newdot);
        if (exp_eval_state.dataseg.relro == 1) {
          if (exp_eval_state.dataseg.relro_start_statement == nullptr)
            exp_eval_state.dataseg.relro_start_statement = a;
          else if (exp_eval_state.dataseg.relro_start_statement != a)
            msg_internal_error(kSource, __LINE__);
        } else if (exp_eval_state.dataseg.relro == 2) {
          if (exp_eval_state.dataseg.relro_end_statement == nullptr)
            exp_eval_state.dataseg.relro_end_statement = a;
          else if (exp_eval_state.dataseg.relro_end_statement != a)
            msg_internal_error(kSource, __LINE__);
        }
        exp_eval_state.dataseg.relro = 0;
        const char *dst = assignment_destination(a->expression);
        // Raised by an assignment to a symbol other than dot, plain or already provided. A PROVIDE
        // that has not taken effect does not count.
        if (dst != nullptr && std::strcmp(dst, ".") != 0 && enclosing != nullptr &&
            (a->expression->node_class == EXP_ASSIGN || a->expression->node_class == EXP_PROVIDED))
          enclosing->updates_dot = 1;
        if (enclosing == nullptr || !enclosing->ignored) {
          if (enclosing == lang_abs_output_node || enclosing == nullptr) {
            lang_default_region()->current = newdot;
          } else if (newdot != dot && out != nullptr) {
            // Inside a section a change of dot becomes padding right behind the assignment, so the
            // skipped bytes belong to the section and get its fill.
            insert_pad(list, n, &n->next, fill, newdot - dot, out, dot);
            // Step over the pad so that it is not reset in this pass.
            if (n->next != nullptr && n->next->kind == LANG_PADDING) {
              before = n;
              link = &n->next;
            }
            // Moving dot reserves memory even with no input section present: a section holding
            // just `. += 0x400` becomes allocated, unless its type says otherwise.
            if (enclosing->type != LANG_SECTION_NOT_ALLOCATED &&
                !(enclosing->type == LANG_SECTION_NOLOAD && !lang_noload_is_allocated()))
              out->flags |= ZEM_SEC_ALLOC;
          }
        }
        dot = newdot;
        break;
      }
      case LANG_INPUT_SECTION: {
        zem_section_record *s = static_cast<lang_input_section_node *>(n)->section;
        // Relaxing comes before placing because it may change the size of the section, and the
        // placement below reads that size.
        if (relax_again != nullptr && s->owner != nullptr &&
            s->owner->target->relax_one_section != nullptr) {
          bool again = false;
          if (!s->owner->target->relax_one_section(s->owner, s, &qv_link_params, &again))
            msg_einfo(_("%P%F: can't relax section: %E\n"));
          if (again) *relax_again = true;
        }
        if (out == nullptr) break;
        // The address of such a section is already fixed in its file. The offset is chosen so that
        // output address plus offset gives that address, and dot does not move.
        if (s->info_type == ZEM_INFO_JUST_SYMS) {
          place_at(s, s->address - out->address);
        } else if ((s->flags & ZEM_SEC_EXCLUDE) != 0 || (enclosing != nullptr && enclosing->ignored)) {
          place_at(s, dot - out->address);
        } else {
          // A value other than -1 replaces the section's own alignment, upwards or downwards. The
          // output section then takes the largest alignment among its inputs.
          if (enclosing->subsection_align != -1)
            s->alignment_power = static_cast<uint32_t>(enclosing->subsection_align);
          if (s->alignment_power > out->alignment_power)
            out->alignment_power = s->alignment_power;
          // With dot at 0x1006 and power 3 the section goes to 0x1008, behind a pad of 2 bytes.
          const uint32_t aligned = align_up(dot, s->alignment_power);
          if (aligned != dot) {
            insert_pad(list, before, link, fill, aligned - dot, out, dot);
            // The pad now sits at `link`; the section follows it.
            if (*link != n) {
              before = *link;
              link = &(*link)->next;
            }
            dot = aligned;
          }
          place_at(s, dot - out->address);
          dot += s->size;
          out->size = dot - out->address;
        }
        break;
      }
      case LANG_DATA: {
        auto *d = static_cast<lang_data_node *>(n);
        if (out == nullptr) break;
        d->output_offset = dot - out->address;
        d->output_section = out;
        uint32_t slot = dot;
        // The value is not kept in this pass; lang_do_assignments_1 evaluates the expression again
        // and stores it.
        exp_eval_in_section(d->expression, &zem_abs_section, &slot);
        dot += lang_data_size(d->data_kind);
        out->size = dot - out->address;
        break;
      }
      case LANG_RELOC: {
        auto *r = static_cast<lang_reloc_node *>(n);
        if (out == nullptr) break;
        r->output_offset = dot - out->address;
        r->output_section = out;
        dot += reloc_field_size(r);
        out->size = dot - out->address;
        break;
      }
      case LANG_PADDING: {
        auto *p = static_cast<lang_padding_node *>(n);
        // Each walk empties a pad before the statement that needs it is placed, and insert_pad
        // gives it a size again if the gap is still there.
        p->size = 0;
        if (p->output_section != nullptr) p->output_offset = dot - p->output_section->address;
        break;
      }
      case LANG_FILL: {
        auto *f = static_cast<lang_fill_node *>(n);
        f->output_section = out;
        // The new fill holds for the rest of this list and the lists nested in it. It is passed by
        // value, so it ends with the list.
        fill = f->fill;
        break;
      }
      case LANG_OBJECT_SYMBOLS: qv_link_params.create_object_symbols_section = out; break;
      case LANG_WILDCARD:
        dot = lang_size_sections_1(&static_cast<lang_wildcard_node *>(n)->children, enclosing,
                                   fill, dot, relax_again, check_regions);
        break;
      case LANG_GROUP:
        dot = lang_size_sections_1(&static_cast<lang_group_node *>(n)->children, enclosing, fill,
                                   dot, relax_again, check_regions);
        break;
      case LANG_CONSTRUCTORS:
        dot = lang_size_sections_1(&lang_constructor_list, enclosing, fill, dot, relax_again,
                                   check_regions);
        break;
      case LANG_INPUT_FILE:
      case LANG_ADDRESS:
      case LANG_TARGET:
      case LANG_OUTPUT:
      case LANG_INSERT: break;
      default: msg_internal_error(kSource, __LINE__);
    }
  }
  return dot;
}

void lang_size_sections_pass(bool *relax_again, bool check_regions) {
  // The largest move of a walk joins the total only when the next walk begins. After walks with
  // moves of 16 and 4, the start of a third brings the total up by 20.
  qv_link_params.relax_moves_done += qv_link_params.relax_move_now;
  qv_link_params.relax_move_now = 0;
  connect_layout_to_expressions();
  ++lang_assignment_pass_count;
  lang_size_sections_1(&lang_root_list, lang_abs_output_node, nullptr, 0, relax_again,
                       check_regions);
}

// Has to run before the sections are sized again: positions and sizes build up during a walk, and
// leftovers would be counted twice. The old size is kept in size_before_relax before it is
// cleared.
void lang_rewind_regions() {
  for (lang_region *r = lang_region_list; r != nullptr; r = r->next) {
    r->current = r->origin;
    r->last_output = nullptr;
  }
  for (lang_output_node *o = lang_output_list; o != nullptr; o = o->next_output) {
    o->vma_done = 0;
    o->lma_done = 0;
  }
  for (zem_section_record *s = output_file()->first_section; s != nullptr; s = s->next) {
    s->size_before_relax = s->size;
    s->size = 0;
  }
}

// The first walk finds out where the data segment falls. If the script's data-segment expressions
// were seen, the base may then be adjusted and everything laid out again, up to two more times.
void lang_size_all_sections(bool *relax_again, bool check_regions) {
  exp_dataseg_state &ds = exp_eval_state.dataseg;
  exp_eval_state.phase = PHASE_ALLOCATING;
  ds.phase = DATASEG_NONE;
  lang_size_sections_pass(relax_again, check_regions);
  if (ds.phase == DATASEG_END_SEEN && qv_link_params.relro && ds.relro_end != 0) {
    const uint32_t page = ds.pagesize != 0 ? ds.pagesize : 1;
    // The protected part has to end on a page boundary: an end of 0x12f40 with 0x1000-byte pages
    // is rounded to 0x13000.
    const uint32_t rounded = (ds.relro_end + page - 1) / page * page;
    uint32_t wanted_end = rounded - ds.relro_offset;
    zem_file *output = output_file();
    for (zem_section_record *s = output->last_section; s != nullptr; s = s->prev) {
      if ((s->flags & ZEM_SEC_ALLOC) == 0 || s->address < ds.base ||
          s->address >= ds.relro_end - ds.relro_offset)
        continue;
      const uint32_t end = tls_without_load(s->flags) ? s->address : s->address + s->size;
      // Going backwards, each section is pushed up against the start of the one behind it. With a
      // wanted end of 0x13000, a section of 0x340 bytes starts at 0x12cc0. Aligning downwards
      // leaves a gap above rather than an overlap, and the last start found becomes the new base.
      uint32_t start = wanted_end - (end - s->address);
      if (s->alignment_power < 32) start &= ~((uint32_t{1} << s->alignment_power) - 1);
      wanted_end = start;
    }
    ds.phase = DATASEG_RELRO_ADJUST;
    if (wanted_end < ds.base) msg_internal_error(kSource, __LINE__);
    const uint32_t saved_base = ds.base;
    ds.base = wanted_end;
    lang_rewind_regions();
    lang_size_sections_pass(relax_again, check_regions);
    // Alignment gaps can come out differently at the new base. If the protected part now runs past
    // the boundary, the layout goes back to the first base.
    if (ds.relro_end > rounded) {
      ds.base = saved_base;
      lang_rewind_regions();
      lang_size_sections_pass(relax_again, check_regions);
    }
    qv_link_params.relro_start = ds.base;
    qv_link_params.relro_end = ds.relro_end;
  } else if (ds.phase == DATASEG_END_SEEN) {
    const uint32_t page = ds.pagesize != 0 ? ds.pagesize : 1;
    // `first` is what the segment uses of its first page, `last` of its final one. With
    // 0x1000-byte pages, base 0x10e00 and end 0x12300 these are 0x200 and 0x300. Together they fit
    // in one page, so another layout can save a page.
    const uint32_t first = (0u - ds.base) % page;
    const uint32_t last = ds.end % page;
    if (first != 0 && last != 0 && ds.base / page != ds.end / page && first + last <= page) {
      ds.phase = DATASEG_ADJUST;
      lang_rewind_regions();
      lang_size_sections_pass(relax_again, check_regions);
    } else {
      ds.phase = DATASEG_DONE;
    }
  } else {
    ds.phase = DATASEG_DONE;
  }
}

void lang_note_symbol_move(const zem_link_hash_entry *h, const zem_section_record *section,
                           uint32_t value) {
  const bool defined = h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK;
  // A distance can be measured only between two values in the same section. Once the maximum is
  // stored, later moves in the walk cannot lower it.
  if (defined && h->def_section == section)
    note_move(h->def_value, value);
  else
    qv_link_params.relax_move_now = UINT32_MAX;  // from anywhere: no bound
}

void lang_relaxation_loop(bool force_final_layout) {
  if (qv_link_params.relax_mode == 0 || qv_link_params.relax_mode == 1) {
    const int32_t passes = qv_link_params.relax_pass_count;
    // The field gives the number of passes and then serves as the running count, so the limit is
    // copied first. The target's relaxation code can read the count through the link parameters.
    for (qv_link_params.relax_pass_count = 0; qv_link_params.relax_pass_count < passes;
         ++qv_link_params.relax_pass_count) {
      qv_link_params.relax_trip = -1;
      bool again;
      // Sections move only in sizing walks, which note every move, so a
      // scan from an earlier run of the loop may stand in this one too.
      qv_link_params.relax_moves_tracked = true;
      do {
        ++qv_link_params.relax_trip;
        // Each trip first gives the symbols values from the current addresses, because relaxing
        // decides by distances. It then lays out afresh, and repeats as long as some section asks
        // for another round.
        lang_run_assignments(PHASE_ASSIGNING);
        lang_rewind_regions();
        again = false;
        lang_size_all_sections(&again, false);
      } while (again);
      qv_link_params.relax_moves_tracked = false;
    }
    // Relaxation trips run without region checks, since a region may be too full until code has
    // shrunk. The closing layout relaxes nothing and does check them.
    force_final_layout = true;
  }
  if (force_final_layout) {
    lang_run_assignments(PHASE_ASSIGNING);
    lang_rewind_regions();
    lang_size_all_sections(nullptr, true);
  }
}

void lang_run_assignments(int phase) {
  connect_layout_to_expressions();
  exp_eval_state.phase = phase;
  current_output_section = nullptr;
  prefer_next_section = false;
  current_assignment = nullptr;
  ++lang_assignment_pass_count;
  bool found_end = false;
  lang_do_assignments_1(lang_root_list.head, lang_abs_output_node, nullptr, 0, &found_end);
}

// Follows the same statements as the sizing walk but moves no section: addresses, sizes and pads
// are read as that walk left them. Dot has to advance just as it did there, or symbols would get
// wrong values.
uint32_t lang_do_assignments_1(lang_node *first, lang_output_node *enclosing, lang_fill *fill,
                               uint32_t dot, bool *found_end) {
  record_scout scout(first);
  for (lang_node *n = first; n != nullptr; n = n->next) {
    scout.step();
    switch (n->kind) {
      case LANG_OUTPUT_SECTION: {
        auto *o = static_cast<lang_output_node *>(n);
        // Tells lang_section_for_dot whether an end symbol was assigned before this section.
        o->after_end = *found_end;
        zem_section_record *s = o->section;
        if (s != nullptr && !o->ignored) {
          if ((s->flags & ZEM_SEC_ALLOC) != 0) {
            current_output_section = s;
            prefer_next_section = false;
          }
          dot = s->address;
        }
        // The dot reached inside is used only when there is no section. Otherwise dot is taken
        // from the section's address and size, which include any rounding to a block.
        const uint32_t inner = lang_do_assignments_1(o->children.head, o, o->fill, dot, found_end);
        if (!o->ignored) {
          if (s != nullptr) {
            if (!tls_without_load(s->flags) || relocatable()) dot += s->size;
            if (o->dot_update != nullptr) {
              uint32_t slot = dot;
              exp_eval_in_section(o->dot_update, &zem_abs_section, &slot);
              dot = slot;
            }
          } else {
            dot = inner;
          }
        }
        break;
      }
      case LANG_ASSIGNMENT: {
        auto *a = static_cast<lang_assignment_node *>(n);
        current_assignment = a;
        exp_node *e = a->expression;
        if (e->node_class != EXP_ASSERT) {
          const char *dst = assignment_destination(e);
          if (dst != nullptr) {
            if (enclosing == lang_abs_output_node && std::strcmp(dst, ".") == 0)
              prefer_next_section = true;
            if (is_end_symbol(dst)) *found_end = true;
          }
        }
        exp_eval_in_section(e, enclosing_section_or_undefined(enclosing), &dot);
        break;
      }
      case LANG_WILDCARD:
        dot = lang_do_assignments_1(static_cast<lang_wildcard_node *>(n)->children.head,
                                    enclosing, fill, dot, found_end);
        break;
      case LANG_GROUP:
        dot = lang_do_assignments_1(static_cast<lang_group_node *>(n)->children.head, enclosing,
                                    fill, dot, found_end);
        break;
      case LANG_CONSTRUCTORS:
        dot = lang_do_assignments_1(lang_constructor_list.head, enclosing, fill, dot, found_end);
        break;
      case LANG_INPUT_SECTION: {
        zem_section_record *s = static_cast<lang_input_section_node *>(n)->section;
        if ((s->flags & ZEM_SEC_EXCLUDE) == 0) dot += s->size;
        break;
      }
      case LANG_DATA: {
        auto *d = static_cast<lang_data_node *>(n);
        uint32_t slot = dot;
        exp_eval_in_section(d->expression, &zem_abs_section, &slot);
        const exp_result &r = exp_eval_state.result;
        // Symbols may still lack values in earlier phases, so an invalid result becomes an error
        // only in the final one.
        if (r.valid)
          d->value = r.value + (r.section != nullptr ? r.section->address : 0);
        else if (exp_eval_state.phase == PHASE_FINAL)
          msg_einfo(_("%F%P: invalid data statement\n"));
        dot += lang_data_size(d->data_kind);
        break;
      }
      case LANG_RELOC: {
        auto *r = static_cast<lang_reloc_node *>(n);
        uint32_t slot = dot;
        exp_eval_in_section(r->addend_expression, &zem_abs_section, &slot);
        if (exp_eval_state.result.valid)
          r->addend = exp_eval_state.result.value;
        else if (exp_eval_state.phase == PHASE_FINAL)
          msg_einfo(_("%F%P: invalid reloc statement\n"));
        dot += reloc_field_size(r);
        break;
      }
      case LANG_PADDING: dot += static_cast<lang_padding_node *>(n)->size; break;
      case LANG_FILL: fill = static_cast<lang_fill_node *>(n)->fill; break;
      default:
        if (n->kind >= LANG_KIND_COUNT) msg_internal_error(kSource, __LINE__);
        break;
    }
  }
  return dot;
}

// Picks the section that dot's value is tied to: normally the current one, but the following one
// after a top-level assignment to dot or before any section was met. Without an allocated section
// that is not thread-local, the answer is the absolute section.
zem_section_record *lang_section_for_dot() {
  zem_file *output = output_file();
  if (current_output_section == nullptr || prefer_next_section) {
    lang_output_node *found = nullptr;
    if (current_assignment != nullptr) {
      for (lang_node *n = current_assignment->next; n != nullptr; n = n->next)
        if (n->kind == LANG_OUTPUT_SECTION) {
          found = static_cast<lang_output_node *>(n);
          break;
        }
    }
    // Statements without a surviving section are passed over, but the search stops at the first
    // one behind an end symbol.
    while (found != nullptr && !found->after_end &&
           (found->section == nullptr || removed_from_output(found->section)))
      found = found->next_output;
    // A candidate behind the end symbol is refused when there is a current section, so a symbol
    // such as `_end` stays with the section before it.
    if (current_output_section == nullptr || found == nullptr || !found->after_end) {
      zem_section_record *s = found != nullptr && found->section != nullptr
                                  ? found->section
                                  : output->last_section;
      while (s != nullptr && !alloc_not_tls(s)) s = s->next;
      return s != nullptr ? s : &zem_abs_section;
    }
  }
  zem_section_record *s = current_output_section;
  while (s != nullptr && (removed_from_output(s) || !alloc_not_tls(s))) s = s->prev;
  if (s == nullptr) s = output->first_section;
  while (s != nullptr && !alloc_not_tls(s)) s = s->prev;
  return s != nullptr ? s : &zem_abs_section;
}

// Returns true even for symbols it leaves alone, so that the table walk goes on. A null `data`
// means that no alignment limit applies.
bool lang_allocate_common_symbol(zem_link_hash_entry *h, void *data) {
  if (h->type != ZEM_LINK_COMMON) return true;
  const auto *walk = static_cast<const common_walk *>(data);
  if (walk != nullptr && walk->limit >= 0 && h->common_info != nullptr) {
    const int power = static_cast<int>(h->common_info->alignment_power);
    if (walk->ascending ? power > walk->limit : power < walk->limit) return true;
  }
  // Size and section are read first, because defining the symbol turns the entry from a common
  // into a defined one.
  const uint32_t size = h->common_size;
  zem_section_record *common = h->common_info != nullptr ? h->common_info->section : nullptr;
  zem_file *output = output_file();
  if (!output->target->define_common_symbol(output, &qv_link_params, h))
    msg_einfo(_("%P%F: Could not define common symbol `%T': %E\n"), h->root.string);
  print_common_line(h->root.string, size, common != nullptr ? common->owner : nullptr);
  return true;
}

void lang_allocate_commons() {
  common_heading_printed = false;
  zem_link_hash_table *table = qv_link_params.hash;
  switch (qv_settings.sort_common) {
    case QV_SORT_COMMON_DESCENDING:
      // The first walk takes powers of 4 and above, and each later one the next lower power.
      // Symbols already placed are no longer common and are passed over.
      for (int limit = 4; limit >= 0; --limit) {
        common_walk walk{limit, false};
        zem_link_hash_walk(table, lang_allocate_common_symbol, &walk);
      }
      break;
    case QV_SORT_COMMON_ASCENDING:
      for (int limit = 0; limit <= 4; ++limit) {
        common_walk walk{limit, true};
        zem_link_hash_walk(table, lang_allocate_common_symbol, &walk);
      }
      // Powers above 4 were held back by each limit and are placed by this last walk.
      zem_link_hash_walk(table, lang_allocate_common_symbol, nullptr);
      break;
    default: zem_link_hash_walk(table, lang_allocate_common_symbol, nullptr); break;
  }
}

// These pointers refer to statements and sections of one link and must not be carried into another
// one in the same process.
void lang_layout_reset() {
  current_output_section = nullptr;
  prefer_next_section = false;
  current_assignment = nullptr;
  common_heading_printed = false;
}
