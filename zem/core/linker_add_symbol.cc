// Adding symbols to the link hash table: the state machine that decides what
// happens when a symbol of one kind meets an entry of another, and the
// generic adding of an input's canonical symbols.
#include <algorithm>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"

namespace {

// Turns each incoming symbol into a change of the link hash table. A symbol is first classified
// into a row; the row and the present type of its entry then pick an action, which changes the
// entry, reports to the callbacks, or steps to a linked entry and consults the table again. Object
// inputs feed their canonical symbols through this one by one, while archives go to the index
// scan. The hash entries and the list of undefined entries are shared by all inputs, so the
// outcome depends on the order in which inputs are added.
constexpr const char *kSource = "zem/linker_add_symbol";

// The values index the first dimension of kActions, so a new kind needs its row at the same
// position.
enum Row : int {
  ROW_UNDEF = 0,
  ROW_UNDEFWEAK,
  ROW_DEF,
  ROW_DEFWEAK,
  ROW_COMMON,
  ROW_INDIRECT,
  ROW_WARNING,
  ROW_SET,
};

// Numbering starts at 1 so that a table cell left at zero matches no case in run() and ends in the
// abort there.
enum Action : uint8_t {
  ACT_UNDEF = 1,
  ACT_UNDEFWEAK,
  ACT_DEFINE,
  ACT_DEFWEAK,
  ACT_COMMON,
  ACT_REF,
  ACT_COMMON_REF,
  ACT_COMMON_DEFINE,
  ACT_NONE,
  ACT_BIGGER_COMMON,
  ACT_MULTIPLE_DEF,
  ACT_MULTIPLE_INDIRECT,
  ACT_INDIRECT,
  ACT_COMMON_INDIRECT,
  ACT_SET,
  ACT_MAKE_WARNING,
  ACT_WARN,
  ACT_CYCLE,
  ACT_REF_CYCLE,
  ACT_WARN_CYCLE,
};

// Rows: incoming kind; columns: the entry's type (new, undefined, undefweak,
// defined, defweak, common, indirect, warning).
constexpr Action kActions[8][8] = {
    {ACT_UNDEF, ACT_NONE, ACT_UNDEF, ACT_REF, ACT_REF, ACT_NONE, ACT_REF_CYCLE, ACT_WARN_CYCLE},
    {ACT_UNDEFWEAK, ACT_NONE, ACT_NONE, ACT_REF, ACT_REF, ACT_NONE, ACT_REF_CYCLE, ACT_WARN_CYCLE},
    {ACT_DEFINE, ACT_DEFINE, ACT_DEFINE, ACT_MULTIPLE_DEF, ACT_DEFINE, ACT_COMMON_DEFINE,
     ACT_MULTIPLE_DEF, ACT_CYCLE},
    {ACT_DEFWEAK, ACT_DEFWEAK, ACT_DEFWEAK, ACT_NONE, ACT_NONE, ACT_NONE, ACT_NONE, ACT_CYCLE},
    {ACT_COMMON, ACT_COMMON, ACT_COMMON, ACT_COMMON_REF, ACT_COMMON, ACT_BIGGER_COMMON,
     ACT_REF_CYCLE, ACT_WARN_CYCLE},
    {ACT_INDIRECT, ACT_INDIRECT, ACT_INDIRECT, ACT_MULTIPLE_DEF, ACT_INDIRECT,
     ACT_COMMON_INDIRECT, ACT_MULTIPLE_INDIRECT, ACT_CYCLE},
    {ACT_MAKE_WARNING, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_NONE},
    {ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_CYCLE, ACT_CYCLE},
};

bool in_common_section(const zem_section_record *section) {
  return zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0;
}

// The order of the tests decides mixed cases. A weak symbol in a common section becomes
// ROW_DEFWEAK, because weakness is tested before commonness, and an indirect symbol stays indirect
// whatever other flags it carries.
Row incoming_row(uint32_t flags, const zem_section_record *section) {
  if (zem_is_ind_section(section) || (flags & ZEM_SYM_INDIRECT)) return ROW_INDIRECT;
  if (flags & ZEM_SYM_WARNING) return ROW_WARNING;
  if (flags & ZEM_SYM_CONSTRUCTOR) return ROW_SET;
  if (zem_is_und_section(section)) return (flags & ZEM_SYM_WEAK) ? ROW_UNDEFWEAK : ROW_UNDEF;
  if (flags & ZEM_SYM_WEAK) return ROW_DEFWEAK;
  if (in_common_section(section)) return ROW_COMMON;
  return ROW_DEF;
}

// Commons carry no alignment of their own, so it is derived from the size and capped at 16 bytes:
// size 5 gives power 3, size 100 would give 7 and is cut to 4.
uint32_t common_alignment_power(uint32_t size) { return std::min<uint32_t>(zem_ceil_log2(size), 4); }

// The section that will receive a common symbol of `input` when commons are
// allocated.
zem_section_record *common_section_for(zem_file *input, zem_section_record *section) {
  // The shared common section belongs to no single input, and a section owned by another file
  // cannot hold this input's data; both are replaced by a section made in `input`. Any other
  // section is returned unchanged, without touching its flags. The result is null when the section
  // cannot be made, which callers must check.
  zem_section_record *chosen = section;
  if (zem_is_com_section(section))
    chosen = zem_make_section_or_existing(input, "COMMON");
  else if (section->owner != nullptr && section->owner != input)
    chosen = zem_make_section_or_existing(input, section->name);
  else
    return section;
  if (chosen != nullptr) chosen->flags |= ZEM_SEC_ALLOC;
  return chosen;
}

// The file that gave an entry its present state, for warning messages.
zem_file *owner_file_of(zem_link_hash_entry *entry) {
  while (entry->type == ZEM_LINK_WARNING) entry = entry->link;
  // Here the entry is past any warning entries. New and indirect entries have no file to name and
  // give null.
  switch (entry->type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK: return entry->undef_owner;
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK: return entry->def_section->owner;
    case ZEM_LINK_COMMON: return entry->common_info->section->owner;
    default: return nullptr;
  }
}

// The last entry of the undefs list has a null successor just like an entry that is not on it,
// hence the extra comparison with the tail.
bool referenced(const zem_link_hash_table *table, const zem_link_hash_entry *entry) {
  return entry->undef_next != nullptr || entry == table->undefs_tail;
}

// An entry that was referenced without being undefined is linked to itself. That satisfies
// referenced() without putting the entry on the undefs list; entries already on the list keep
// their link.
void mark_referenced(zem_link_hash_table *table, zem_link_hash_entry *entry) {
  if (!referenced(table, entry)) entry->undef_next = entry;
}

// The working state of one call of the state machine.
struct AddSymbol {
  zem_link_params *params;
  zem_file *input;
  const char *name;
  zem_section_record *section;
  // For a common symbol this is its size, not an address.
  uint32_t value;
  // The name of the target for an indirect symbol, the message for a warning symbol.
  const char *text;
  bool copy;
  // Turns on the recognition of constructor names in constructor_check().
  bool collect;
  zem_link_hash_entry *target;  // of an indirect symbol
  // May be null; otherwise it receives the entry that stands in the table, which make_warning()
  // can replace.
  zem_link_hash_entry **entry_io;

  zem_link_hash_table *table() const { return params->hash; }
  const zem_link_report_ops *report() const { return params->callbacks; }

  void constructor_check(zem_link_hash_entry *h, uint8_t old_type) const {
    if (!collect || name[0] != '_') return;
    const char *s = name + 1;
    while (*s == '_') ++s;
    if (strncmp(s, "GLOBAL_", 7) != 0 || (s[8] != 'I' && s[8] != 'D') || s[7] != s[9]) return;
    // A definition replacing a weak one already announced its element.
    if (old_type == ZEM_LINK_DEFWEAK) return;
    report()->on_constructor(params, s[8] == 'I', h->root.string, input, section, value);
  }

  void define(zem_link_hash_entry *h, uint8_t type) const {
    // Saved before the type is overwritten, since constructor_check() has to know whether a weak
    // definition was replaced.
    const uint8_t old_type = h->type;
    h->type = type;
    h->def_section = section;
    h->def_value = value;
    // The definition now comes from an input, so an earlier mark as defined by the linker no
    // longer holds.
    h->linker_defined = 0;
    constructor_check(h, old_type);
  }

  bool make_common(zem_link_hash_entry *h) const {
    // A new common joins the undefs list because it can still be replaced by a real definition
    // from an archive. The moved tail also tells the archive scan that another pass is due.
    if (h->type == ZEM_LINK_NEW) zem_link_append_undefined(table(), h);
    h->type = ZEM_LINK_COMMON;
    h->common_info = static_cast<zem_link_common_info *>(
        zem_hash_allocate(&table()->table, sizeof(zem_link_common_info)));
    if (h->common_info == nullptr) return false;
    h->common_size = value;
    h->common_info->alignment_power = common_alignment_power(value);
    h->common_info->section = common_section_for(input, section);
    h->linker_defined = 0;
    return h->common_info->section != nullptr;
  }

  // Makes `h` an indirect entry to `target`; false on a loop.
  bool make_indirect(zem_link_hash_entry *h) const {
    // Catches a target that already points straight back: with b indirect to a, making a indirect
    // to b would send run() round in circles.
    if (target->type == ZEM_LINK_INDIRECT && target->link == h) {
      _zem_emit_message(zem_translate("%B: indirect symbol `%s' to `%s' is a loop"), input, name,
                        text);
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return false;
    }
    // A target nobody has mentioned yet becomes an ordinary undefined symbol owned by this input,
    // so that later inputs and archives can supply it.
    if (target->type == ZEM_LINK_NEW) {
      target->type = ZEM_LINK_UNDEFINED;
      target->undef_owner = input;
      zem_link_append_undefined(table(), target);
    }
    h->type = ZEM_LINK_INDIRECT;
    h->link = target;
    return true;
  }

  // Puts a new warning entry in front of `h`. The new entry takes the place of `h` in the table,
  // so lookups by name meet the warning first, while `h` keeps the real state and stays valid for
  // everyone who already points to it.
  bool make_warning(zem_link_hash_entry *h) const {
    zem_hash_table *hash = &table()->table;
    auto *w = reinterpret_cast<zem_link_hash_entry *>(hash->new_entry(nullptr, hash, h->root.string));
    if (w == nullptr) return false;
    // The base part is copied whole, root included, so that the new entry can stand in for `h`.
    // Fields that a larger entry type adds behind it keep what new_entry gave them.
    memcpy(static_cast<void *>(w), h, sizeof(zem_link_hash_entry));
    w->type = ZEM_LINK_WARNING;
    w->link = h;
    // Without `copy` the entry keeps the caller's pointer, so the text must live as long as the
    // hash table.
    if (copy) {
      const size_t length = strlen(text) + 1;
      char *stored = static_cast<char *>(zem_hash_allocate(hash, static_cast<uint32_t>(length)));
      if (stored == nullptr) return false;
      memcpy(stored, text, length);
      w->warning_text = stored;
    } else {
      w->warning_text = text;
    }
    zem_hash_replace(hash, &h->root, &w->root);
    // The caller's pointer still names `h`, which is no longer the entry in the table.
    if (entry_io != nullptr) *entry_io = w;
    return true;
  }

  // Every turn looks up the action for the row and the type of the current entry; the cycling
  // actions move `h` along its link and look again. An undefined reference to a warning entry, for
  // example, issues the text, steps to the real entry and, if that is defined, ends with ACT_REF.
  bool run(Row row, zem_link_hash_entry *h) {
    for (;;) {
      switch (kActions[row][h->type]) {
        case ACT_UNDEF:
          h->type = ZEM_LINK_UNDEFINED;
          h->undef_owner = input;
          zem_link_append_undefined(table(), h);
          return true;
        // Unlike a strong reference, a weak one is not put on the undefs list. A later strong
        // reference turns the entry into ZEM_LINK_UNDEFINED and appends it then.
        case ACT_UNDEFWEAK:
          h->type = ZEM_LINK_UNDEFWEAK;
          h->undef_owner = input;
          return true;
        case ACT_DEFINE: define(h, ZEM_LINK_DEFINED); return true;
        case ACT_DEFWEAK: define(h, ZEM_LINK_DEFWEAK); return true;
        case ACT_COMMON: return make_common(h);
        case ACT_REF: mark_referenced(table(), h); return true;
        // The existing definition wins over the incoming common; the entry stays as it is and the
        // callback merely hears of it.
        case ACT_COMMON_REF:
          report()->on_common_symbol(params, h, input, ZEM_COMMON_KIND_COMMON, value);
          return true;
        case ACT_COMMON_DEFINE:
          ZEM_ASSERT(kSource, h->type == ZEM_LINK_COMMON);
          // Reported before define(), while the entry still holds the size and section of the
          // common being replaced.
          report()->on_common_symbol(params, h, input, ZEM_COMMON_KIND_DEFINED, 0);
          define(h, ZEM_LINK_DEFINED);
          return true;
        case ACT_NONE: return true;
        case ACT_BIGGER_COMMON:
          ZEM_ASSERT(kSource, h->type == ZEM_LINK_COMMON);
          report()->on_common_symbol(params, h, input, ZEM_COMMON_KIND_COMMON, value);
          // The largest size wins and brings its alignment and section along. An entry of size 8
          // with power 3 that meets size 20 becomes size 20 with power 4; meeting size 4 it stays
          // unchanged.
          if (value > h->common_size) {
            h->common_size = value;
            h->common_info->alignment_power = common_alignment_power(value);
            zem_section_record *chosen = common_section_for(input, section);
            if (chosen == nullptr) return false;
            h->common_info->section = chosen;
          }
          return true;
        case ACT_MULTIPLE_INDIRECT:
          // Two indirect symbols that name the same target agree and need no report; different
          // targets count as a multiple definition.
          if (strcmp(h->link->root.string, text) == 0) return true;
          [[fallthrough]];
        case ACT_MULTIPLE_DEF:
          report()->on_multiple_definition(params, h, input, section, value);
          return true;
        case ACT_COMMON_INDIRECT:
          ZEM_ASSERT(kSource, h->type == ZEM_LINK_COMMON);
          report()->on_common_symbol(params, h, input, ZEM_COMMON_KIND_INDIRECT, 0);
          [[fallthrough]];
        case ACT_INDIRECT: {
          // Must be read before make_indirect() changes the type. A new entry had no earlier
          // references to hand on.
          const bool was_new = h->type == ZEM_LINK_NEW;
          if (!make_indirect(h)) return false;
          if (was_new) return true;
          // Push the reference down to the target.
          row = ROW_UNDEF;
          // The entry is now indirect, and the next turn treats its target as plainly undefined,
          // whatever kind `h` was before. A target that is already defined is thereby marked as
          // referenced.
          mark_referenced(table(), h);
          h = h->link;
          continue;
        }
        // The entry keeps its type, so a symbol known just as a set element can remain
        // ZEM_LINK_NEW; add_object_symbols() relies on that.
        case ACT_SET:
          report()->on_set_element(params, h, ZEM_RELOC_CTOR, input, section, value);
          return true;
        case ACT_WARN:
          // A symbol that was already referenced gets its warning at once, as the reference will
          // not come by again. With plugins active the list mark does not suffice, and
          // ref_outside_plugin decides. Otherwise the text waits in a warning entry for the first
          // reference.
          if ((!params->plugins_active && referenced(table(), h)) || h->ref_outside_plugin) {
            report()->on_warning(params, text, h->root.string, owner_file_of(h), nullptr, 0);
            return true;
          }
          return make_warning(h);
        case ACT_MAKE_WARNING: return make_warning(h);
        case ACT_WARN_CYCLE:
          // The text is cleared once issued, so it appears a single time. References from plugin
          // files neither issue it nor use it up.
          if (h->warning_text != nullptr && (input->file_flags & ZEM_F_PLUGIN) == 0) {
            report()->on_warning(params, h->warning_text, h->root.string, input, nullptr, 0);
            h->warning_text = nullptr;
          }
          h = h->link;
          continue;
        case ACT_REF_CYCLE:
          mark_referenced(table(), h);
          h = h->link;
          continue;
        // Definitions pass through a warning entry without issuing its text, since they do not use
        // the symbol.
        case ACT_CYCLE:
          h = h->link;
          continue;
      }
      ZEM_ABORT(kSource, "_zem_generic_link_add_one_symbol");
    }
  }
};

}  // namespace

// Classifies the symbol, finds its entry and any indirect target, offers both to the notice
// callback and then runs the state machine. A non-null *entry_io on entry saves the lookup; on
// return it holds the symbol's entry, or null when none could be made.
bool _zem_generic_link_add_one_symbol(zem_link_params *params, zem_file *input, const char *name,
                                      uint32_t flags, zem_section_record *section, uint32_t value,
                                      const char *text, bool copy, bool collect,
                                      zem_link_hash_entry **entry_io) {
  ZEM_ASSERT(kSource, section != nullptr);
  if (section == nullptr) section = &zem_und_section;
  const Row row = incoming_row(flags, section);
  AddSymbol add{params, input, name, section, value, text, copy, collect, nullptr, entry_io};
  if (row == ROW_INDIRECT) {
    add.target = zem_link_hash_lookup_with_wrap(input, params, text, true, copy, false);
    if (add.target == nullptr) return false;
  }
  // This gives a message and nothing more; the symbol is added like any other common.
  if (row == ROW_COMMON && params->output_kind != ZEM_OUTPUT_RELOCATABLE &&
      strcmp(name, "__vok_lto_slim") == 0)
    _zem_emit_message(zem_translate("%s: plugin needed to handle lto object"), input->file_name);

  zem_link_hash_entry *h = entry_io != nullptr ? *entry_io : nullptr;
  if (h == nullptr) {
    // References go through the wrapping lookup, while definitions are entered under their own
    // name.
    h = row == ROW_UNDEF || row == ROW_UNDEFWEAK
            ? zem_link_hash_lookup_with_wrap(input, params, name, true, copy, false)
            : zem_link_hash_lookup(params->hash, name, true, copy, false);
    if (h == nullptr) {
      if (entry_io != nullptr) *entry_io = nullptr;
      return false;
    }
  }
  // The callback runs before the entry changes, so it sees the old state, and it can stop the link
  // by returning false.
  if (params->notice_all ||
      (params->notice_hash != nullptr &&
       zem_hash_lookup(params->notice_hash, name, false, false) != nullptr)) {
    if (!params->callbacks->on_notice(params, h, add.target, input, section, value, flags))
      return false;
  }
  // Has to precede run(), which may store a warning entry here instead.
  if (entry_io != nullptr) *entry_io = h;
  return add.run(row, h);
}

// Reads the canonical symbols once and keeps them in the input's pool. A negative size or count
// means failure, and the fields are set after a successful read, so a failed one leaves the input
// as not loaded.
bool zem_ensure_symbols_loaded(zem_file *input) {
  if (input->symbols != nullptr) return true;
  const int64_t size = input->target->symbol_table_size(input);
  if (size < 0) return false;
  auto **symbols = static_cast<zem_symbol_record **>(zem_pool_alloc(input, static_cast<uint64_t>(size)));
  if (symbols == nullptr && size != 0) return false;
  const int64_t count = input->target->read_symbol_table(input, symbols);
  if (count < 0) return false;
  input->symbols = symbols;
  input->symbol_count = static_cast<uint32_t>(count);
  return true;
}

namespace {

bool add_object_symbols(zem_file *input, zem_link_params *params) {
  if (!zem_ensure_symbols_loaded(input)) return false;
  // Entries remember a symbol record for reuse in the output, which works when input and output
  // share a target.
  const bool same_format = params->output != nullptr && params->output->target == input->target;
  zem_symbol_record **symbols = input->symbols;
  const uint32_t count = input->symbol_count;
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *p = symbols[i];
    if (!_zem_symbol_joins_link(p)) continue;
    const char *name = p->name;
    const char *text = p->name;
    // An indirect symbol is followed by the symbol that names its target. The increment consumes
    // that partner, so it is not added on its own.
    if ((zem_is_ind_section(p->section) || (p->flags & ZEM_SYM_INDIRECT)) && i + 1 < count) {
      text = symbols[++i]->name;
    } else if ((p->flags & ZEM_SYM_WARNING) && i + 1 < count) {
      // For a warning the roles are swapped: the symbol's own name is the message and the next
      // symbol is the one warned about.
      name = symbols[++i]->name;
      text = p->name;
    }
    zem_link_hash_entry *h = nullptr;
    // Strings are not copied, so the input's names must outlive the hash table, and constructor
    // names are not looked for on this path.
    if (!_zem_generic_link_add_one_symbol(params, input, name, p->flags, p->section, p->value,
                                          text, false, false, &h))
      return false;
    // A constructor that left no real entry behind is recorded with null, which the output pass
    // takes as having no entry.
    if ((p->flags & ZEM_SYM_CONSTRUCTOR) && (h == nullptr || h->type == ZEM_LINK_NEW)) {
      p->user_data = nullptr;
      continue;
    }
    if (same_format) {
      auto *generic = reinterpret_cast<zem_generic_link_hash_entry *>(h);
      const bool p_common = in_common_section(p->section);
      // The first symbol is taken whatever it is. After that undefined symbols never replace it, a
      // common replaces just an undefined one, and a definition takes over: undefined, common,
      // defined in three inputs moves the record each time.
      if (generic->symbol == nullptr ||
          (!zem_is_und_section(p->section) &&
           (!p_common || zem_is_und_section(generic->symbol->section)))) {
        generic->symbol = p;
        // Keeps the fact that the symbol was common, even if the output pass later gives it a
        // defined section.
        if (p_common) p->flags |= ZEM_SYM_OLD_COMMON;
      }
    }
    p->user_data = h;
  }
  return true;
}

}  // namespace

// Adding and output both use this test, so they agree on which symbols have hash entries; plain
// locals fail it.
bool _zem_symbol_joins_link(const zem_symbol_record *p) {
  return (p->flags & (ZEM_SYM_INDIRECT | ZEM_SYM_WARNING | ZEM_SYM_GLOBAL | ZEM_SYM_CONSTRUCTOR |
                      ZEM_SYM_WEAK)) != 0 ||
         zem_is_und_section(p->section) || in_common_section(p->section) ||
         zem_is_ind_section(p->section);
}

// Prefers the entry stored while adding. Otherwise it looks up without creating, with the same
// split between wrapped references and plain names, and may return null.
zem_link_hash_entry *_zem_link_entry_of_symbol(zem_file *input, zem_link_params *params,
                                               zem_symbol_record *symbol) {
  if (symbol->user_data != nullptr) return static_cast<zem_link_hash_entry *>(symbol->user_data);
  if (zem_is_und_section(symbol->section))
    return zem_link_hash_lookup_with_wrap(input, params, symbol->name, false, false, true);
  return zem_link_hash_lookup(params->hash, symbol->name, false, false, true);
}

bool _zem_generic_add_file_symbols(zem_file *input, zem_link_params *params) {
  switch (input->kind) {
    case ZEM_KIND_OBJECT: return add_object_symbols(input, params);
    case ZEM_KIND_ARCHIVE:
      return _zem_link_scan_archive_index(input, params, _zem_generic_archive_member_check);
    default: zem_set_error(ZEM_ERR_WRONG_FORMAT); return false;
  }
}
