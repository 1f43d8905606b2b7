// The generic final link of formats without a linker of their own: the
// output symbol table built from the inputs' canonical symbols and the link
// hash table, relocation arrays for relocatable output, and the writing of
// every link order.
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

namespace {

// Produces the output in a fixed order: symbols are gathered first, relocation arrays are then
// reserved for relocatable output, and finally every link order is written. Gathering takes each
// input's symbols, brought up to date from their hash entries, and then walks the hash table for
// globals not yet written. The `written` mark on an entry ties the two passes together and
// prevents duplicates. The relocation step reads the inputs' symbol arrays, so it relies on the
// gathering that loads and adjusts them.
constexpr const char *kSource = "zem/linker_final";
constexpr uint32_t kFirstSymbolCapacity = 124;
// Compared with params->strip. A strip value of 0 is the one setting that also lets debugging
// symbols through.
enum : unsigned { kStripAll = 3, kStripSome = 2 };
enum : unsigned { kDiscardDefault = 0, kDiscardNone = 1, kDiscardLocals = 2, kDiscardAll = 3 };

bool in_common_section(const zem_section_record *section) {
  return zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0;
}

// When some symbols are stripped, just the names in keep_hash survive; without such a table none
// do.
bool kept_by_strip(const zem_link_params *params, const char *name) {
  if (params->strip == kStripAll) return false;
  if (params->strip == kStripSome &&
      (params->keep_hash == nullptr ||
       zem_hash_lookup(params->keep_hash, name, false, false) == nullptr))
    return false;
  return true;
}

// Still in the output's section list: its successor points back to it, or
// it is the last section.
bool in_section_list(const zem_file *output, const zem_section_record *section) {
  return section->next != nullptr ? section->next->prev == section
                                  : output->last_section == section;
}

bool local_kept(zem_file *input, const zem_link_params *params, const zem_symbol_record *s) {
  if (s->flags & ZEM_SYM_WARNING) return false;
  switch (params->discard) {
    case kDiscardAll: return false;
    case kDiscardNone: return true;
    // By default locals are kept, except that in a final link those in mergeable sections go
    // through the target's local label test, as they do under kDiscardLocals.
    case kDiscardDefault:
      if (params->output_kind == ZEM_OUTPUT_RELOCATABLE || (s->section->flags & ZEM_SEC_MERGE) == 0)
        return true;
      [[fallthrough]];
    default: return !input->target->is_local_label(input, s->name);
  }
}

// Decides whether a symbol is written during the pass over its input. The order matters: globals
// are settled before the section tests, so an undefined global can still be written here, while an
// undefined symbol without those flags is dropped.
bool should_write(zem_file *input, const zem_link_params *params, const zem_symbol_record *s) {
  if (!kept_by_strip(params, s->name)) return false;
  const uint32_t flags = s->flags;
  // Most globals are left to the walk over the hash table. One is written here when it belongs to
  // this input and is flagged as not to be put at the end.
  if (flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK))
    return s->owner == input && (flags & ZEM_SYM_NOT_AT_END) != 0;
  if (zem_is_ind_section(s->section)) return false;
  if (flags & ZEM_SYM_DEBUGGING) return params->strip == 0;
  if (zem_is_und_section(s->section) || in_common_section(s->section)) return false;
  if (flags & ZEM_SYM_LOCAL) return local_kept(input, params, s);
  if (flags & ZEM_SYM_CONSTRUCTOR) return params->strip != kStripAll;
  // Plugin files can supply symbols without any flags, and these are dropped. A flagless symbol
  // from elsewhere is unexpected and reaches the abort.
  if (flags == 0 && s->section->owner != nullptr && (s->section->owner->file_flags & ZEM_F_PLUGIN))
    return false;
  ZEM_ABORT(kSource, "_zem_generic_link_output_symbols");
}

// Gives an input symbol the final state of its entry.
void take_entry_state(zem_symbol_record *s, zem_link_hash_entry *h) {
  switch (h->type) {
    case ZEM_LINK_UNDEFINED: break;
    case ZEM_LINK_UNDEFWEAK: s->flags |= ZEM_SYM_WEAK; break;
    case ZEM_LINK_INDIRECT:
    case ZEM_LINK_DEFINED: {
      // Follows the chain to the entry that holds the definition. If the chain ends in something
      // undefined, the symbol keeps its own value and section.
      zem_link_hash_entry *d = h;
      while (d->type == ZEM_LINK_INDIRECT || d->type == ZEM_LINK_WARNING) d = d->link;
      s->flags |= ZEM_SYM_GLOBAL;
      // The symbol now counts as an ordinary global, so leftover weak and constructor flags would
      // contradict it.
      s->flags &= ~(ZEM_SYM_WEAK | ZEM_SYM_CONSTRUCTOR);
      if (d->type == ZEM_LINK_DEFINED || d->type == ZEM_LINK_DEFWEAK) {
        s->value = d->def_value;
        s->section = d->def_section;
      }
      break;
    }
    case ZEM_LINK_DEFWEAK:
      s->flags |= ZEM_SYM_WEAK;
      s->flags &= ~ZEM_SYM_CONSTRUCTOR;
      s->value = h->def_value;
      s->section = h->def_section;
      break;
    case ZEM_LINK_COMMON:
      s->value = h->common_size;
      s->flags |= ZEM_SYM_GLOBAL;
      // A symbol already in a common section, perhaps one special to its target, stays there.
      // Otherwise it must have been a reference and moves to the shared common section.
      if (!in_common_section(s->section)) {
        ZEM_ASSERT(kSource, zem_is_und_section(s->section));
        s->section = &zem_com_section;
      }
      break;
    // Warning entries are skipped by the caller, and constructors whose entry stayed new come
    // without an entry, so neither should arrive here.
    default: ZEM_ABORT(kSource, "_zem_generic_link_output_symbols");
  }
}

struct GlobalWalk {
  zem_link_params *params;
  zem_file *output;
  // Points to the same capacity the input pass used, as both grow one array.
  uint32_t *capacity;
  // The result of the walk is not looked at, so a failure is carried out through this flag.
  bool failed;
};

// Reads the relocations merely to count them and frees the array again; the inputs' symbols must
// be loaded by then.
bool count_input_relocs(zem_link_params *params, zem_section_record *input_section,
                        uint32_t *count) {
  zem_reloc_record **relocs;
  const int64_t read =
      _zem_read_input_relocs(params, input_section, input_section->owner->symbols, &relocs);
  free(relocs);
  if (read < 0) return false;
  ZEM_ASSERT(kSource, read == input_section->reloc_count);
  *count += static_cast<uint32_t>(read);
  return true;
}

// Reserves the relocation arrays of a relocatable output.
bool reserve_output_relocs(zem_file *output, zem_link_params *params) {
  // Counts first, then allocates. Relocation link orders stand for one relocation each, while an
  // indirect order contributes all those of its input section.
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    uint32_t count = 0;
    for (auto *p = static_cast<zem_link_order *>(o->map_head); p != nullptr; p = p->next) {
      if (p->type == LINK_ORDER_SECTION_RELOC || p->type == LINK_ORDER_SYMBOL_RELOC)
        ++count;
      else if (p->type == LINK_ORDER_INDIRECT &&
               !count_input_relocs(params, p->input_section, &count))
        return false;
    }
    o->reloc_count = count;
    if (count == 0) continue;
    o->output_relocations = static_cast<zem_reloc_record **>(
        zem_pool_alloc_array(output, count, sizeof(zem_reloc_record *)));
    if (o->output_relocations == nullptr) return false;
    o->flags |= ZEM_SEC_RELOC;
    // The array is sized but still empty, so the count starts again from zero.
    o->reloc_count = 0;
  }
  return true;
}

}  // namespace

void set_symbol_from_hash(zem_symbol_record *symbol, zem_link_hash_entry *entry) {
  switch (entry->type) {
    case ZEM_LINK_NEW:
      // No input gave this symbol a state. An existing record must be a constructor and is left
      // alone; a fresh one becomes an absolute constructor symbol with value 0.
      if (symbol->section != nullptr) {
        ZEM_ASSERT(kSource, (symbol->flags & ZEM_SYM_CONSTRUCTOR) != 0);
      } else {
        symbol->flags |= ZEM_SYM_CONSTRUCTOR;
        symbol->section = &zem_abs_section;
        symbol->value = 0;
      }
      break;
    // The weak cases add their flag and then share the work of the strong ones.
    case ZEM_LINK_UNDEFWEAK: symbol->flags |= ZEM_SYM_WEAK; [[fallthrough]];
    case ZEM_LINK_UNDEFINED:
      symbol->section = &zem_und_section;
      symbol->value = 0;
      break;
    case ZEM_LINK_DEFWEAK: symbol->flags |= ZEM_SYM_WEAK; [[fallthrough]];
    case ZEM_LINK_DEFINED:
      symbol->section = entry->def_section;
      symbol->value = entry->def_value;
      break;
    case ZEM_LINK_COMMON:
      // The value of a common symbol is its size. A fresh record has no section yet and gets the
      // shared common one, while a record already in a common section keeps it.
      symbol->value = entry->common_size;
      if (symbol->section == nullptr) {
        symbol->section = &zem_com_section;
      } else if (!in_common_section(symbol->section)) {
        ZEM_ASSERT(kSource, zem_is_und_section(symbol->section));
        symbol->section = &zem_com_section;
      }
      break;
    case ZEM_LINK_INDIRECT:
    case ZEM_LINK_WARNING: break;
    default: ZEM_ABORT(kSource, "set_symbol_from_hash");
  }
}

// Appends to a growing heap array. A null symbol is stored as terminator without being counted, so
// *count stays the number of real symbols. On failure the caller's three variables are unchanged.
bool _zem_add_output_symbol(zem_symbol_record ***symbols, uint32_t *count, uint32_t *capacity,
                            zem_symbol_record *symbol) {
  if (*count >= *capacity) {
    // Capacity runs 0, 124, 248, 496 and so on.
    const uint32_t grown = *capacity == 0 ? kFirstSymbolCapacity : *capacity * 2;
    auto **array = static_cast<zem_symbol_record **>(
        zem_heap_realloc_array(*symbols, grown, sizeof(zem_symbol_record *)));
    if (array == nullptr) return false;
    *symbols = array;
    *capacity = grown;
  }
  (*symbols)[*count] = symbol;
  if (symbol != nullptr) ++*count;
  return true;
}

bool _zem_generic_link_output_symbols(zem_file *output, zem_file *input, zem_link_params *params,
                                      uint32_t *capacity) {
  if (!zem_ensure_symbols_loaded(input)) return false;
  // An input that has a section going to this output section gets one local symbol carrying its
  // file name; the search stops at the first such section.
  if (zem_section_record *objects = params->create_object_symbols_section) {
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      if (s->output_section != objects) continue;
      zem_symbol_record *file_symbol = input->target->new_symbol(input);
      if (file_symbol == nullptr) return false;
      file_symbol->name = input->file_name;
      file_symbol->value = 0;
      file_symbol->flags = ZEM_SYM_LOCAL | ZEM_SYM_FILE;
      file_symbol->section = s;
      if (!_zem_add_output_symbol(&output->symbols, &output->symbol_count, capacity, file_symbol))
        return false;
      break;
    }
  }

  const bool same_format = output->target == input->target;
  for (uint32_t p = 0; p < input->symbol_count; ++p) {
    zem_symbol_record *s = input->symbols[p];
    zem_link_hash_entry *h = nullptr;
    if (_zem_symbol_joins_link(s)) {
      h = static_cast<zem_link_hash_entry *>(s->user_data);
      // A constructor without a stored entry was seen just as a set element and stays without one;
      // other symbols are looked up by name.
      if (h == nullptr && (s->flags & ZEM_SYM_CONSTRUCTOR) == 0)
        h = _zem_link_entry_of_symbol(input, params, s);
    }
    if (h != nullptr) {
      // A warning entry stands in front of the entry that holds the state.
      while (h->type == ZEM_LINK_WARNING) h = h->link;
      auto *generic = reinterpret_cast<zem_generic_link_hash_entry *>(h);
      if (same_format && generic->symbol != nullptr) {
        // All inputs that mention the name now share one record. It is stored back into the array
        // so that relocations read later refer to the record that goes into the output.
        s = generic->symbol;
        input->symbols[p] = s;
      }
      // Has to come before should_write(), which judges the final flags and section.
      take_entry_state(s, h);
    }
    if (!should_write(input, params, s)) continue;
    const zem_section_record *output_section = s->section->output_section;
    // Leaves out symbols whose output section was removed from the output. Absolute symbols and
    // those without an output section are not subject to this.
    if (!zem_is_abs_section(s->section) && output_section != nullptr &&
        !in_section_list(output, output_section))
      continue;
    if (!_zem_add_output_symbol(&output->symbols, &output->symbol_count, capacity, s))
      return false;
    // Set on the real entry behind any warning, so the global walk does not write it a second
    // time.
    if (h != nullptr) reinterpret_cast<zem_generic_link_hash_entry *>(h)->written = true;
  }
  return true;
}

bool _zem_generic_link_write_global_symbol(zem_link_hash_entry *entry, void *walk_data) {
  auto *walk = static_cast<GlobalWalk *>(walk_data);
  auto *generic = reinterpret_cast<zem_generic_link_hash_entry *>(entry);
  if (generic->written) return true;
  // Set before the strip test, so a stripped global also counts as dealt with.
  generic->written = true;
  if (!kept_by_strip(walk->params, entry->root.string)) return true;
  zem_symbol_record *symbol = generic->symbol;
  // No record was kept for this name, for instance because the inputs have another format than the
  // output, so the output's target makes an empty one.
  if (symbol == nullptr) {
    symbol = walk->output->target->new_symbol(walk->output);
    if (symbol == nullptr) {
      walk->failed = true;
      return false;
    }
    symbol->name = entry->root.string;
    symbol->flags = 0;
  }
  set_symbol_from_hash(symbol, entry);
  symbol->flags |= ZEM_SYM_GLOBAL;
  if (!_zem_add_output_symbol(&walk->output->symbols, &walk->output->symbol_count,
                              walk->capacity, symbol))
    ZEM_ABORT(kSource, "_zem_generic_link_write_global_symbol");
  return true;
}

namespace {

// Collects the output's symbol table: the inputs' symbols, then the globals
// of the link hash table, ended by a null. The table is gathered on the heap
// and kept in the output's pool, which lives as long as the output.
bool collect_output_symbols(zem_file *output, zem_link_params *params) {
  output->symbols = nullptr;
  output->symbol_count = 0;
  uint32_t capacity = 0;
  bool ok = true;
  for (zem_file *input = params->input_files; ok && input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table))
    ok = _zem_generic_link_output_symbols(output, input, params, &capacity);
  if (ok) {
    GlobalWalk walk{params, output, &capacity, false};
    zem_link_hash_walk(params->hash, _zem_generic_link_write_global_symbol, &walk);
    // The terminator is added even when there are no symbols, so the array exists for the copy
    // below.
    ok = !walk.failed &&
         _zem_add_output_symbol(&output->symbols, &output->symbol_count, &capacity, nullptr);
  }
  // Detached at once, so that the output never keeps a pointer to the heap array that is freed
  // further down.
  zem_symbol_record **gathered = output->symbols;
  output->symbols = nullptr;
  if (ok) {
    // One more than the count, for the terminating null; widened first so that the addition cannot
    // wrap.
    const uint64_t entries = uint64_t{output->symbol_count} + 1;
    output->symbols = static_cast<zem_symbol_record **>(
        zem_pool_alloc_array(output, entries, sizeof(zem_symbol_record *)));
    ok = output->symbols != nullptr;
    if (ok) memcpy(output->symbols, gathered, entries * sizeof(zem_symbol_record *));
  }
  free(gathered);
  // Keeps the count in step with the null symbol pointer after a failure.
  if (!ok) output->symbol_count = 0;
  return ok;
}

}  // namespace

bool _zem_generic_run_final_link(zem_file *output, zem_link_params *params) {
  // Marks the input sections that a link order really places in the output, before symbols are
  // gathered.
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next)
    for (auto *p = static_cast<zem_link_order *>(o->map_head); p != nullptr; p = p->next)
      if (p->type == LINK_ORDER_INDIRECT) p->input_section->linker_mark = 1;

  if (!collect_output_symbols(output, params)) return false;

  // The arrays must exist before the loop below, where the relocation link orders are carried out.
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE && !reserve_output_relocs(output, params))
    return false;

  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    for (auto *p = static_cast<zem_link_order *>(o->map_head); p != nullptr; p = p->next) {
      bool ok;
      // Relocation orders and section contents have handlers of their own; the remaining types go
      // to the default one. The first failure ends the link.
      switch (p->type) {
        case LINK_ORDER_SECTION_RELOC:
        case LINK_ORDER_SYMBOL_RELOC: ok = _zem_generic_reloc_link_order(output, params, o, p); break;
        case LINK_ORDER_INDIRECT: ok = _zem_default_indirect_link_order(output, params, o, p, true); break;
        default: ok = _zem_default_link_order(output, params, o, p); break;
      }
      if (!ok) return false;
    }
  }
  return true;
}
