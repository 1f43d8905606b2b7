// Section garbage collection: every input section reachable through
// relocations from the roots stays, the others get the removed flag and
// symbols defined only in removed sections become local. `.eh_frame` is not
// followed as a whole: each FDE keeps what it references only when the code
// it describes stays.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker_services.h"
#include "zem/core/relocated_section.h"
#include "zem/core/script_records.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr uint32_t kSymbolSize = 16;
// The text after either prefix is taken as a section name, so `__start_foo` and `__stop_foo` both
// lead `_zem_elf_start_stop_section` to the section `foo`.
constexpr const char *kStart = "__start_";
constexpr const char *kStop = "__stop_";

// ---- hooks with their generic fallbacks ----

const zem_elf_target_hooks *output_hooks(const zem_link_params *params) {
  return zem_elf_hooks_of(params->output);
}

// Picks the function that turns one relocation into the section it refers to. The output's target
// decides, and one choice serves the whole collection; targets without their own function get
// `_zem_elf_gc_reloc_target`.
zem_elf_gc_reloc_target_fn reloc_target_hook(const zem_link_params *params) {
  const zem_elf_target_hooks *hooks = output_hooks(params);
  return hooks->gc_reloc_target != nullptr
             ? zem_elf_hook<zem_elf_gc_reloc_target_fn>(hooks->gc_reloc_target)
             : _zem_elf_gc_reloc_target;
}

// ---- the start/stop cache of one collection ----

// Answers of `_zem_elf_start_stop_section` per symbol; null: no such section.
std::unordered_map<const zem_elf_link_symbol *, zem_section_record *> &start_stop_cache() {
  // One static map serves every caller. Its keys and values are pointers into the current link,
  // which is why `zem_elf_collect_garbage` empties it on entry and again on each way out.
  static std::unordered_map<const zem_elf_link_symbol *, zem_section_record *> cache;
  return cache;
}

// ---- FDEs of the inputs' `.eh_frame` sections ----

// One CIE or FDE: the range of the `.eh_frame` relocations inside it.
struct EhRange {
  // Indices into the sorted relocation vector, half-open: `first` is included and `end` is not, so
  // equal values mean an empty range.
  uint32_t first;
  uint32_t end;
};
// What one FDE refers to, stored under the section the FDE describes. `relocs` is a borrowed
// pointer to a vector owned by `EhFrameIndex::reloc_sets`, so an entry must not outlive the index.
struct EhFde {
  zem_section_record *eh_frame;
  const std::vector<zem_elf_reloc_record> *relocs;
  EhRange fde;  // without its first relocation, the initial location
  EhRange cie;
};
// `reloc_sets` holds each vector through a unique_ptr so that its address stays the same while the
// outer vector grows; the `EhFde` entries in `fdes` point at those addresses.
struct EhFrameIndex {
  std::vector<std::unique_ptr<std::vector<zem_elf_reloc_record>>> reloc_sets;
  std::unordered_map<const zem_section_record *, std::vector<EhFde>> fdes;
};
EhFrameIndex &eh_index() {
  static EhFrameIndex index;
  return index;
}

// Converts the byte range [from, to) of a section into a range of relocation indices by two binary
// searches, so `relocs` must be sorted by offset. With offsets 0x20, 0x28 and 0x40, the bytes 0x20
// to 0x40 give {0, 2}: the relocation at 0x40 belongs to the next record.
EhRange relocs_within(const std::vector<zem_elf_reloc_record> &relocs, uint32_t from,
                      uint32_t to) {
  auto at = [](const zem_elf_reloc_record &r, uint32_t offset) { return r.r_offset < offset; };
  const auto b = std::lower_bound(relocs.begin(), relocs.end(), from, at);
  // Starting from `b` keeps the end from falling before the beginning, and so the range is never
  // negative.
  const auto e = std::lower_bound(b, relocs.end(), to, at);
  return {static_cast<uint32_t>(b - relocs.begin()), static_cast<uint32_t>(e - relocs.begin())};
}

// Lists the FDEs of one `.eh_frame` section under the sections they describe.
// False when its relocations cannot be read; malformed contents end the list.
bool index_eh_frame(zem_link_params *params, zem_section_record *eh) {
  zem_elf_reloc_walk walk{};
  if (!elf_open_reloc_walk_for_section(&walk, params, eh)) return false;
  // A private copy, since it gets sorted here and has to stay readable in `mark_fdes`, long after
  // this walk is closed.
  auto relocs = std::make_unique<std::vector<zem_elf_reloc_record>>(walk.relocs, walk.end);
  // The binary searches in `relocs_within` need ascending offsets. The stable sort leaves several
  // relocations at one offset in their input order.
  std::stable_sort(relocs->begin(), relocs->end(),
                   [](const zem_elf_reloc_record &a, const zem_elf_reloc_record &b) {
                     return a.r_offset < b.r_offset;
                   });
  std::unique_ptr<uint8_t, decltype(&free)> contents(zem_read_whole_section(eh->owner, eh), free);
  zem_file *input = eh->owner;
  bool any = false;
  // Each record starts with a 4-byte length and a 4-byte id, hence the 8 bytes that must remain.
  // If the contents could not be read the loop does not run, nothing is indexed and the function
  // still returns true.
  for (uint32_t start = 0; contents != nullptr && start + 8 <= eh->size;) {
    const uint32_t length = input->target->read_header_u32(contents.get() + start);
    // A zero length is the terminator and 0xffffffff announces the 64-bit format, which is not
    // parsed here. The last test keeps the record inside the section; `start + 8 <= eh->size`
    // already holds, so the subtraction cannot wrap.
    if (length == 0 || length == 0xffffffff || length > eh->size - start - 4) break;
    const uint32_t end = start + 4 + length;
    const uint32_t id = input->target->read_header_u32(contents.get() + start + 4);
    // An id of zero marks a CIE, which needs no entry of its own. For an FDE the id is the
    // distance from the id field back to its CIE: with `start` 0x18 and id 0x1c the field lies at
    // 0x1c and the CIE starts at 0. A larger id would point before the section.
    if (id != 0 && id <= start + 4) {
      const uint32_t cie_start = start + 4 - id;
      const uint32_t cie_length =
          cie_start + 4 <= eh->size ? input->target->read_header_u32(contents.get() + cie_start)
                                    : 0;
      EhRange fde = relocs_within(*relocs, start, end);
      // The first relocation of an FDE is taken as the initial location, whose symbol tells which
      // section the FDE describes. An FDE without relocations names no section and is left out.
      if (fde.first < fde.end) {
        const zem_elf_reloc_record &initial = (*relocs)[fde.first];
        zem_section_record *target = nullptr;
        const uint32_t index = initial.r_info >> walk.symbol_shift;
        // The index alone does not settle that a symbol is local; the binding is tested too, so a
        // global symbol in that part of the table is looked up through `symbol_links` instead.
        if (index != 0 && index < walk.local_count && walk.local_symbols != nullptr &&
            zem_elf_st_bind(walk.local_symbols[index].st_info) == ZEM_STB_LOCAL) {
          target = zem_elf_section_at_index(input, walk.local_symbols[index].st_shndx);
        } else if (index >= walk.first_global && walk.symbol_links != nullptr) {
          zem_link_hash_entry *entry = walk.symbol_links[index - walk.first_global];
          zem_elf_link_symbol *h = entry ? zem_elf_follow_links(zem_elf_sym(entry)) : nullptr;
          if (h != nullptr && zem_link_is_defined(&h->root)) target = h->root.def_section;
        }
        // The initial location only leads back to the described section, so the stored range
        // starts after it. What is left are references such as the one to the exception table.
        ++fde.first;
        if (target != nullptr) {
          // The CIE range is stored with each FDE because the CIE may refer to a personality
          // routine, which has to stay when any function using it stays. The CIE length is capped
          // at the section size before it is added, which bounds a corrupt value.
          eh_index().fdes[target].push_back(
              {eh, relocs.get(), fde,
               relocs_within(*relocs, cie_start, cie_start + 4 + std::min(cie_length, eh->size))});
          any = true;
        }
      }
    }
    start = end;
  }
  elf_close_reloc_walk_for_section(&walk, eh);
  // The vector is handed to the index only when some entry points at it; otherwise it is freed on
  // return. Recording `eh_frame_section` makes `_zem_elf_gc_mark_section` pass over this section's
  // relocations as a whole and call `mark_fdes` for the input's sections instead.
  if (any) {
    eh_index().reloc_sets.push_back(std::move(relocs));
    zem_elf_data(input)->eh_frame_section = eh;
  }
  return true;
}

// Follows the relocations of the FDEs of `section` and of their CIEs.
bool mark_fdes(zem_link_params *params, zem_section_record *section,
               zem_elf_gc_reloc_target_fn hook) {
  auto it = eh_index().fdes.find(section);
  // A section without FDEs is the normal case for data and counts as success.
  if (it == eh_index().fdes.end()) return true;
  for (const EhFde &f : it->second) {
    zem_elf_reloc_walk walk{};
    // The walk supplies the symbol tables of the input that holds the `.eh_frame`; the relocations
    // themselves come from the index, one at a time through `walk.current`.
    if (!elf_open_reloc_walk(&walk, params, f.eh_frame->owner)) return false;
    bool ok = true;
    for (const EhRange &range : {f.fde, f.cie})
      for (uint32_t i = range.first; ok && i < range.end; ++i) {
        walk.current = const_cast<zem_elf_reloc_record *>(&(*f.relocs)[i]);
        ok = _zem_elf_gc_follow_reloc(params, f.eh_frame, hook, &walk);
      }
    // `current` points into a vector owned by the index, so the pointers are cleared before the
    // walk is closed and the close has no relocations to handle.
    walk.relocs = walk.current = walk.end = nullptr;
    elf_close_reloc_walk_for_section(&walk, f.eh_frame);
    if (!ok) return false;
  }
  return true;
}

// ---- virtual tables ----

zem_elf_link_symbol *const kNoParent = reinterpret_cast<zem_elf_link_symbol *>(~uintptr_t{0});

// Use record of one virtual table, allocated zeroed from the pool of an input. `parent` has three
// states: null when no inheritance was noted, `kNoParent` for a table noted as a root, otherwise
// the parent's symbol. `used` has `size / 4 + 1` bytes, so a 20-byte table has 6 and its slot 2 is
// `used[3]`.
struct elf_vtable_record {
  uint32_t size;  // bytes of the vtable in use
  uint8_t *used;  // [0] the done flag, then one flag per 4-byte slot
  zem_elf_link_symbol *parent;
};

elf_vtable_record *vtable_of(zem_elf_link_symbol *h) {
  return static_cast<elf_vtable_record *>(h->vtable_info);
}

// Creates the record on first use, so the inheritance and entry notes may arrive in either order.
// Null means the allocation failed.
elf_vtable_record *ensure_vtable(zem_file *input, zem_elf_link_symbol *h) {
  if (h->vtable_info == nullptr) h->vtable_info = zem_pool_zalloc(input, sizeof(elf_vtable_record));
  return vtable_of(h);
}

struct VtableWalk {
  zem_link_params *params;
  bool failed;
};

// Copies slot use from parent to child, since a call through the parent's type may land in the
// child's table. The parent is completed first by recursion, so use reaches a grandchild too.
// Tables without a record, without a noted parent or noted as roots have nothing to inherit.
void spread_vtable_use(zem_elf_link_symbol *h, unsigned depth) {
  elf_vtable_record *v = vtable_of(h);
  if (v == nullptr || v->parent == nullptr || v->parent == kNoParent) return;
  if (v->used != nullptr && v->used[0]) return;
  elf_vtable_record *p = vtable_of(v->parent);
  // A chain of parents leading back to itself ends here.
  if (depth > 4096 || p == nullptr) return;
  // Set before the recursion, so a table met again through another child, or through a loop of
  // parents, is not processed twice.
  if (v->used != nullptr) v->used[0] = 1;
  spread_vtable_use(v->parent, depth + 1);
  // A child with no entry notes of its own takes over the parent's array itself, not a copy. Both
  // records then share one allocation, so neither may free or resize it from here on.
  if (v->used == nullptr) {
    v->used = p->used;
    v->size = p->size;
    return;
  }
  if (p->used == nullptr) return;
  // Only the child's own slots are written.
  const uint32_t slots = std::min(p->size, v->size) / 4;
  for (uint32_t i = 0; i < slots; ++i)
    if (p->used[1 + i]) v->used[1 + i] = 1;
}

bool spread_vtable_use_walk(zem_link_hash_entry *entry, void *) {
  spread_vtable_use(zem_elf_sym(entry), 0);
  return true;
}

// Blanks the relocations of table slots that nobody calls, so that marking does not reach
// functions referenced only from there. It must run after `spread_vtable_use_walk` has finished
// for all symbols. Tables without an inheritance note are left whole, because their use is not
// fully known.
bool clear_unused_vtable_relocs(zem_link_hash_entry *entry, void *data) {
  auto *state = static_cast<VtableWalk *>(data);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  elf_vtable_record *v = vtable_of(h);
  if (v == nullptr || v->parent == nullptr) return true;
  ZEM_ASSERT("zem/elflink-gc", zem_link_is_defined(&h->root));
  if (!zem_link_is_defined(&h->root)) return true;
  zem_section_record *s = h->root.def_section;
  // The final `true` asks for the loaded relocations to be kept in memory; the edits below have to
  // be seen by the later marking pass.
  zem_elf_reloc_record *relocs = _zem_elf_load_section_relocs(s->owner, s, nullptr, nullptr, true);
  if (relocs == nullptr) {
    state->failed = true;
    return false;
  }
  const uint32_t begin = h->root.def_value;
  const uint32_t end = begin + h->size;
  const uint32_t count = zem_elf_section_data(s)->rel.count + zem_elf_section_data(s)->rela.count;
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf_reloc_record &r = relocs[i];
    if (r.r_offset < begin || r.r_offset >= end) continue;
    const uint32_t slot = (r.r_offset - begin) / 4;
    // For a table at 0x100, a relocation at 0x108 is slot 2 and its flag is `used[3]`. Slots past
    // `size` have no flag and count as unused; the size test comes first so that the array is not
    // read out of range.
    const bool used = r.r_offset - begin < v->size && v->used != nullptr && v->used[1 + slot];
    // A zeroed record has symbol index 0, which `_zem_elf_gc_reloc_section` answers with no
    // section.
    if (!used) r = {0, 0, 0};
  }
  return true;
}

// ---- the sweep ----

bool hide_unmarked_symbol(zem_link_hash_entry *entry, void *data) {
  auto *params = static_cast<zem_link_params *>(data);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  // The mark is set when a followed relocation names the symbol, so whatever still stays refers to
  // it and it must remain as it is.
  if (h->gc_marked) return true;
  bool hide = zem_link_is_undefined(&h->root);
  if (zem_link_is_defined(&h->root)) {
    // A defined symbol with neither origin flag is treated like one from an object file. Such
    // symbols survive if their section is marked; an unreferenced symbol defined only by a shared
    // library is hidden.
    const bool common_style = !h->defined_by_object && !h->defined_by_shared;
    hide = !((h->defined_by_object || common_style) && h->root.def_section->gc_mark);
  }
  if (!hide) return true;
  zem_elf_call_make_local(params->output, params, h, true);
  // With the object flags cleared, later steps no longer see the symbol as defined or referenced
  // by an object file.
  h->referenced_by_object = h->defined_by_object = h->strong_ref_by_object = 0;
  return true;
}

// Lets the target take back what it counted for the relocations of a section about to go. Having
// no hook, no relocations or an absolute output section is success; false means the relocations
// could not be loaded or the hook failed.
bool release_counts(zem_file *input, zem_link_params *params, zem_section_record *s) {
  const zem_elf_target_hooks *hooks = output_hooks(params);
  if (hooks->gc_release_counts == nullptr || (s->flags & ZEM_SEC_RELOC) == 0 ||
      s->reloc_count == 0 || zem_is_abs_section(s->output_section))
    return true;
  if ((s->flags & ZEM_SEC_DEBUGGING) && (params->strip == 1 || params->strip == 3)) return true;
  zem_elf_reloc_record *relocs =
      _zem_elf_load_section_relocs(input, s, nullptr, nullptr, params->keep_memory);
  if (relocs == nullptr) return false;
  const bool ok = zem_elf_hook<zem_elf_gc_release_counts_fn>(hooks->gc_release_counts)(
      input, params, s, relocs);
  zem_elf_release_section_relocs(s, relocs);
  return ok;
}

bool compatible_input(const zem_file *input, const zem_link_params *params) {
  if (!zem_elf_is_elf_handle(input)) return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(input);
  return hooks->inputs_compatible == nullptr ||
         hooks->inputs_compatible(input->target, params->output->target);
}

zem_file *next_input(const zem_file *input) {
  return static_cast<zem_file *>(input->link_next_or_table);
}

// Sets the removed flag on every unmarked section, so all marking, debug sections included, must
// be complete before it runs. Inputs the output's target cannot combine with are left alone.
bool sweep(zem_link_params *params) {
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!compatible_input(input, params)) continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      // The group section takes the mark of its first member. Members form a ring and
      // `_zem_elf_gc_mark_section` marks them together, so one member can stand for the rest.
      if (s->flags & ZEM_SEC_GROUP) {
        const zem_section_record *first = zem_elf_section_data(s)->next_in_group;
        if (first != nullptr) s->gc_mark = first->gc_mark;
      }
      // Sections that already carry the flag are skipped, which also keeps their counts from being
      // released a second time.
      if (s->gc_mark || (s->flags & ZEM_SEC_EXCLUDE)) continue;
      s->flags |= ZEM_SEC_EXCLUDE;
      if (params->print_gc_sections && s->size != 0)
        _zem_emit_message(zem_translate("Removing unused section '%s' in file '%B'"), input,
                          s->name);
      if (!release_counts(input, params, s)) return false;
    }
  }
  return true;
}

bool is_debug_or_unloaded(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_DEBUGGING) ||
         (s->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_RELOC)) == 0;
}

// The tail has to be strictly shorter than the text, so a name does not match itself:
// `.debug_line.text.foo` ends with `.text.foo`, but `.text.foo` does not end with `.text.foo`.
bool ends_with(const char *text, const char *tail) {
  const size_t n = strlen(text);
  const size_t m = strlen(tail);
  return n > m && strcmp(text + n - m, tail) == 0;
}

// Unmarks the fragments of a fragmented line table whose code section goes.
void drop_line_fragments(zem_file *input) {
  for (zem_section_record *code = input->first_section; code != nullptr; code = code->next) {
    if (code->gc_mark || (code->flags & ZEM_SEC_CODE) == 0) continue;
    for (zem_section_record *d = input->first_section; d != nullptr; d = d->next)
      if (d->gc_mark && (d->flags & ZEM_SEC_DEBUGGING) && ends_with(d->name, code->name))
        d->gc_mark = 0;
  }
}

}  // namespace

// ---- marking ----

zem_section_record *_zem_elf_start_stop_section(zem_link_params *params, zem_elf_link_symbol *h) {
  // Only an undefined symbol gets the special meaning; if some input defines `__start_foo`, the
  // name is an ordinary symbol.
  if (!zem_link_is_undefined(&h->root)) return nullptr;
  auto &cache = start_stop_cache();
  if (auto it = cache.find(h); it != cache.end()) return it->second;
  const char *name = h->root.root.string;
  const char *rest = nullptr;
  if (strncmp(name, kStart, strlen(kStart)) == 0)
    rest = name + strlen(kStart);
  else if (strncmp(name, kStop, strlen(kStop)) == 0)
    rest = name + strlen(kStop);
  // Gives the first section of that name in input order; the caller steps on to the others. A bare
  // prefix with nothing behind it matches no section.
  zem_section_record *found = nullptr;
  if (rest != nullptr && *rest != '\0')
    for (zem_file *input = params->input_files; input != nullptr && found == nullptr;
         input = next_input(input))
      found = zem_find_section(input, rest);
  // Null answers are stored too, so an ordinary undefined symbol costs the search over all inputs
  // only once.
  cache[h] = found;
  return found;
}

// Resolves the walk's current relocation to a section and marks the global symbol it names, which
// later spares that symbol in `hide_unmarked_symbol`. Null means there is nothing to follow.
// `start_stop` may be null, in which case the `__start_` and `__stop_` names get no special
// treatment.
zem_section_record *_zem_elf_gc_reloc_section(zem_link_params *params, zem_section_record *section,
                                              zem_elf_gc_reloc_target_fn hook,
                                              zem_elf_reloc_walk *walk, bool *start_stop) {
  const zem_elf_reloc_record *r = walk->current;
  const uint32_t index = r->r_info >> walk->symbol_shift;
  if (index == 0) return nullptr;
  const bool local = index < walk->local_count && walk->local_symbols != nullptr &&
                     zem_elf_st_bind(walk->local_symbols[index].st_info) == ZEM_STB_LOCAL;
  if (local) return hook(section, params, r, nullptr, &walk->local_symbols[index]);
  zem_link_hash_entry *entry = walk->symbol_links != nullptr && index >= walk->first_global
                                   ? walk->symbol_links[index - walk->first_global]
                                   : nullptr;
  if (entry == nullptr) {
    params->callbacks->on_error_message("%F%P: corrupt input: %B\n", section->owner);
    return nullptr;
  }
  // Indirections are resolved first, so the mark lands on the symbol that carries the definition.
  zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
  h->gc_marked = 1;
  // For a symbol from a shared library the alias is marked as well; otherwise the sweep could hide
  // one of two names for the same data.
  if (h->alias_or_hash.alias != nullptr && h->defined_by_shared)
    h->alias_or_hash.alias->gc_marked = 1;
  if (start_stop != nullptr) {
    if (zem_section_record *s = _zem_elf_start_stop_section(params, h)) {
      *start_stop = !s->gc_mark;
      return s;
    }
  }
  return hook(section, params, r, h, nullptr);
}

// Marks what one relocation leads to. Normally that is a single section; for a `__start_` or
// `__stop_` symbol the loop goes on through the following sections of the same name, since the
// symbol pair bounds them all together.
bool _zem_elf_gc_follow_reloc(zem_link_params *params, zem_section_record *section,
                              zem_elf_gc_reloc_target_fn hook, zem_elf_reloc_walk *walk) {
  bool start_stop = false;
  zem_section_record *s = _zem_elf_gc_reloc_section(params, section, hook, walk, &start_stop);
  while (s != nullptr) {
    if (!s->gc_mark) {
      zem_file *owner = s->owner;
      // Sections with no owner, from another object format or from a shared library are marked
      // without going further: their relocations are not followed here.
      if (owner == nullptr || !zem_elf_is_elf_handle(owner) || (owner->file_flags & ZEM_F_DYNAMIC))
        s->gc_mark = 1;
      else if (!_zem_elf_gc_mark_section(params, s, hook))
        return false;
    }
    if (!start_stop) break;
    s = zem_find_next_section_same_name(s->owner, s);
  }
  return true;
}

// Marks a section and, by recursion, all it needs: its group, the targets of its relocations, the
// references of its FDEs and its `eh_frame_entry`. False stops the whole collection.
bool _zem_elf_gc_mark_section(zem_link_params *params, zem_section_record *section,
                              zem_elf_gc_reloc_target_fn hook) {
  // Must come before any recursion. Callers test the mark first, so sections that refer to each
  // other end here instead of recursing forever.
  section->gc_mark = 1;
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra == nullptr) return true;
  // Marking the next member is enough: that call marks the one after it, and the ring closes at a
  // member already marked.
  if ((section->flags & ZEM_SEC_GROUP) == 0 && extra->next_in_group != nullptr &&
      !extra->next_in_group->gc_mark &&
      !_zem_elf_gc_mark_section(params, extra->next_in_group, hook))
    return false;
  zem_file *input = section->owner;
  // The indexed `.eh_frame` is excluded because following it as a whole would keep every function
  // that has an FDE.
  if ((section->flags & ZEM_SEC_RELOC) && section->reloc_count != 0 &&
      section != zem_elf_data(input)->eh_frame_section) {
    zem_elf_reloc_walk walk{};
    if (!elf_open_reloc_walk_for_section(&walk, params, section)) return false;
    zem_elf_reloc_record *end = walk.end;
    bool ok = true;
    for (zem_elf_reloc_record *r = walk.relocs; ok && r < end; ++r) {
      walk.current = r;
      ok = _zem_elf_gc_follow_reloc(params, section, hook, &walk);
    }
    elf_close_reloc_walk_for_section(&walk, section);
    if (!ok) return false;
  }
  if (zem_elf_data(input)->eh_frame_section != nullptr && !mark_fdes(params, section, hook))
    return false;
  if (extra->eh_frame_entry != nullptr && !extra->eh_frame_entry->gc_mark)
    return _zem_elf_gc_mark_section(params, extra->eh_frame_entry, hook);
  return true;
}

// ---- generic hook fillers ----

zem_section_record *_zem_elf_gc_reloc_target(zem_section_record *section, zem_link_params *,
                                             const zem_elf_reloc_record *,
                                             zem_elf_link_symbol *h,
                                             const zem_elf_raw_symbol *local) {
  // Exactly one of `h` and `local` is set by `_zem_elf_gc_reloc_section`. A global that is neither
  // defined nor common has no section to keep.
  if (h != nullptr) {
    if (zem_link_is_defined(&h->root)) return h->root.def_section;
    if (h->root.type == ZEM_LINK_COMMON) return h->root.common_info->section;
    return nullptr;
  }
  return local != nullptr ? zem_elf_section_at_index(section->owner, local->st_shndx) : nullptr;
}

// Turns the listed names into roots by flagging their sections; the marking loop in
// `zem_elf_collect_garbage` picks the flags up. Names that are unknown or undefined are passed
// over, as are absolute symbols, which have no input section to keep.
void _zem_elf_gc_keep_listed_symbols(zem_link_params *params) {
  for (zem_symbol_name_node *n = params->gc_symbol_list; n != nullptr; n = n->next) {
    zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, n->name, false, false, false);
    if (h == nullptr || !zem_link_is_defined(h)) continue;
    zem_section_record *s = h->def_section;
    if (!zem_is_und_section(s) && !zem_is_abs_section(s)) s->flags |= ZEM_SEC_KEEP;
  }
}

// Makes roots of sections whose symbols can be used from outside the output. A reference from a
// shared library is enough by itself. Otherwise the symbol must come from an object, be neither
// internal nor hidden, be exported by this kind of output and not be hidden by the version script.
bool zem_elf_gc_keep_dynamic_symbol(zem_link_hash_entry *entry, void *data) {
  auto *params = static_cast<zem_link_params *>(data);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (!zem_link_is_defined(&h->root)) return true;
  const bool common_style = !h->defined_by_object && !h->defined_by_shared;
  const unsigned visibility = zem_elf_visibility(h->st_other);
  const bool exported_output = params->output_kind == ZEM_OUTPUT_RELOCATABLE ||
                               params->output_kind == ZEM_OUTPUT_SHARED ||
                               params->export_dynamic || params->gc_keep_exported ||
                               (h->exported && zem_elf_dynamic_list_matches(params, h->root.root.string));
  const bool versioned =
      h->version_state == ZEM_ELF_VERSION_DEFAULT || h->version_state == ZEM_ELF_VERSION_HIDDEN ||
      !zem_version_tree_hides_symbol(static_cast<lang_version_node *>(params->version_info),
                                     h->root.root.string);
  if (h->referenced_by_shared ||
      ((h->defined_by_object || common_style) && visibility != ZEM_STV_INTERNAL &&
       visibility != ZEM_STV_HIDDEN && exported_output && versioned))
    h->root.def_section->flags |= ZEM_SEC_KEEP;
  return true;
}

// Keeps debug and unloaded sections of inputs that contribute something. The marks are set
// directly, without following relocations, so that debug data describing a function does not keep
// that function.
bool _zem_elf_gc_keep_debug_sections(zem_link_params *params, zem_elf_gc_reloc_target_fn) {
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    bool some_marked = false;
    bool fragmented_lines = false;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      // Linker-created sections stay but do not count as a contribution; an input in which nothing
      // else was marked loses its debug sections.
      if (s->flags & ZEM_SEC_LINKER_CREATED)
        s->gc_mark = 1;
      else if (s->gc_mark)
        some_marked = true;
      if ((s->flags & ZEM_SEC_DEBUGGING) && strncmp(s->name, ".debug_line.", 12) == 0)
        fragmented_lines = true;
    }
    if (!some_marked) continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      zem_elf_section_extra *extra = zem_elf_section_data(s);
      if (extra == nullptr) continue;
      if (s->flags & ZEM_SEC_GROUP) {
        zem_section_record *first = extra->next_in_group;
        // An empty group starts as false in both tests and so is not kept. A group is kept here
        // only as a unit, when all members are debug sections or none of them is loaded.
        bool all_debug = first != nullptr;
        bool none_loaded = first != nullptr;
        for (zem_section_record *m = first; m != nullptr;) {
          all_debug = all_debug && (m->flags & ZEM_SEC_DEBUGGING);
          none_loaded =
              none_loaded && (m->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_RELOC)) == 0;
          m = zem_elf_section_data(m)->next_in_group;
          // The member list is a ring, so the walk ends on returning to the first member; the null
          // test covers a list that is not closed.
          if (m == first) break;
        }
        if (all_debug || none_loaded)
          for (zem_section_record *m = first; m != nullptr;) {
            m->gc_mark = 1;
            m = zem_elf_section_data(m)->next_in_group;
            if (m == first) break;
          }
      } else if (extra->next_in_group == nullptr && is_debug_or_unloaded(s)) {
        s->gc_mark = 1;
      }
    }
    // Runs last, because it takes back marks that the loop above has just set on line table
    // fragments.
    if (fragmented_lines) drop_line_fragments(input);
  }
  return true;
}

// ---- the collection ----

bool zem_elf_collect_garbage(zem_file *output, zem_link_params *params) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  zem_elf_link_table *table = zem_elf_table(params);
  if ((hooks->property_bits & ZEM_ELF_PROP_GC) == 0 || table == nullptr) {
    _zem_emit_message(zem_translate("Warning: gc-sections option ignored"));
    return true;
  }
  start_stop_cache().clear();
  eh_index() = EhFrameIndex{};
  // The destructor empties both static tables on every return, early failures included, so no
  // pointers into this link remain for a later one.
  struct Reset {
    ~Reset() {
      start_stop_cache().clear();
      eh_index() = EhFrameIndex{};
    }
  } reset;

  if (hooks->gc_keep_roots != nullptr)
    zem_elf_hook<zem_elf_gc_keep_roots_fn>(hooks->gc_keep_roots)(params);
  else
    _zem_elf_gc_keep_listed_symbols(params);

  if (params->eh_frame_hdr_kind != 2)
    for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
      if (!zem_elf_is_elf_handle(input)) continue;
      for (zem_section_record *eh = zem_find_section(input, ".eh_frame"); eh != nullptr;
           eh = zem_find_next_section_same_name(nullptr, eh)) {
        if ((eh->flags & ZEM_SEC_LINKER_CREATED) || eh->size == 0) continue;
        if (!index_eh_frame(params, eh)) break;
      }
    }

  VtableWalk vt{params, false};
  // Two separate walks: clearing a table while the use of its parents is still being spread could
  // blank a slot that is needed.
  zem_link_hash_walk(params->hash, spread_vtable_use_walk, &vt);
  zem_link_hash_walk(params->hash, clear_unused_vtable_relocs, &vt);
  if (vt.failed) return false;

  // Must precede the marking loop, which reads the flags set here. Without dynamic sections or the
  // option to keep exported symbols, nothing outside needs them as roots.
  if (table->dynamic_sections_made || params->gc_keep_exported)
    zem_link_hash_walk(params->hash,
                       hooks->gc_mark_dynamic_refs != nullptr
                           ? zem_elf_hook<zem_elf_gc_mark_dynamic_fn>(hooks->gc_mark_dynamic_refs)
                           : zem_elf_gc_keep_dynamic_symbol,
                       params);

  const zem_elf_gc_reloc_target_fn hook = reloc_target_hook(params);
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!compatible_input(input, params)) continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      if (s->gc_mark || (s->flags & ZEM_SEC_EXCLUDE)) continue;
      const zem_elf_section_extra *extra = zem_elf_section_data(s);
      // Notes are usually not referenced by any relocation, so they count as roots. A note inside
      // a group is left to its group, since keeping it would keep all the other members.
      const bool note = extra != nullptr && extra->header.sh_type == ZEM_SHT_NOTE &&
                        extra->next_in_group == nullptr;
      if (((s->flags & ZEM_SEC_KEEP) || note) && !_zem_elf_gc_mark_section(params, s, hook))
        return false;
    }
  }

  if (hooks->gc_mark_extra != nullptr) {
    if (!zem_elf_hook<zem_elf_gc_mark_extra_fn>(hooks->gc_mark_extra)(params, hook)) return false;
  } else {
    // The generic version returns true on every path, so its result is not tested.
    _zem_elf_gc_keep_debug_sections(params, hook);
  }

  if (!sweep(params)) return false;
  zem_link_hash_walk(params->hash, hide_unmarked_symbol, params);
  return true;
}

// ---- virtual tables ----

bool zem_elf_gc_note_vtinherit(zem_file *input, zem_section_record *section,
                               zem_elf_link_symbol *parent, uint32_t offset) {
  const zem_elf_file_data *data = zem_elf_data(input);
  // The symbol links cover only globals when the table is well ordered, so the locals, counted by
  // `sh_info`, are taken off: 0x100 bytes are 16 symbols, and with `sh_info` 10 that leaves 6
  // links. With `bad_symtab` the two kinds are mixed and the full count is used.
  uint32_t count = data->symtab_header.sh_size / kSymbolSize;
  if (!data->bad_symtab) count -= std::min(count, data->symtab_header.sh_info);
  zem_elf_link_symbol *child = nullptr;
  for (uint32_t i = 0; i < count && child == nullptr; ++i) {
    zem_link_hash_entry *e = data->symbol_links != nullptr ? data->symbol_links[i] : nullptr;
    if (e != nullptr && zem_link_is_defined(e) && e->def_section == section &&
        e->def_value == offset)
      child = zem_elf_sym(e);
  }
  if (child == nullptr) {
    _zem_emit_message(zem_translate("%B: %A+%lu: No symbol found for INHERIT"), input, section,
                      static_cast<unsigned long>(offset));
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  elf_vtable_record *v = ensure_vtable(input, child);
  if (v == nullptr) return false;
  // `kNoParent` keeps a root table apart from one without any note: the slots of a root may be
  // cleared, those of a table without a note may not.
  v->parent = parent != nullptr ? parent : kNoParent;
  return true;
}

// Records that the slot at byte `addend` is called, growing the flag array as needed. For a
// defined 20-byte table, addend 8 gives size 20, 6 flag bytes and `used[3]` set.
bool zem_elf_gc_note_vtentry(zem_file *input, zem_section_record *, zem_elf_link_symbol *h,
                             uint32_t addend) {
  elf_vtable_record *v = ensure_vtable(input, h);
  if (v == nullptr) return false;
  if (addend >= v->size || v->used == nullptr) {
    uint32_t size = v->size;
    if (addend >= v->size) {
      // The symbol's size is used when it is known and covers the slot, which avoids growing once
      // per slot. Otherwise the array reaches just past this entry: addend 8 on an undefined
      // symbol gives size 12.
      size = zem_link_is_undefined(&h->root) || addend >= h->size ? addend + 4 : h->size;
      size = (size + 3) & ~3u;
    }
    const uint32_t old_flags = v->used != nullptr ? v->size / 4 + 1 : 0;
    const uint32_t flags = size / 4 + 1;
    auto *used = static_cast<uint8_t *>(realloc(v->used, flags));
    if (used == nullptr) return false;
    // Only the new tail is cleared, since realloc keeps the old flags and leaves the rest
    // undefined. With no earlier array `old_flags` is 0, so the done flag is cleared too.
    memset(used + old_flags, 0, flags - old_flags);
    v->used = used;
    v->size = size;
  }
  v->used[1 + addend / 4] = 1;
  return true;
}

// ---- INPUT_SECTION_FLAGS ----

namespace {
struct FlagName {
  const char *name;
  uint32_t value;
};
constexpr FlagName kFlagNames[] = {
    {"SHF_WRITE", 0x1},       {"SHF_ALLOC", 0x2},       {"SHF_EXECINSTR", 0x4},
    {"SHF_MERGE", 0x10},      {"SHF_STRINGS", 0x20},    {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80}, {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},     {"SHF_TLS", 0x400},       {"SHF_MASKOS", 0xff00000},
    {"SHF_EXCLUDE", 0x80000000},
};
}  // namespace

bool zem_elf_match_section_flags(zem_link_params *params, lang_section_flag_filter *state,
                                 zem_section_record *section) {
  if (state == nullptr) return true;
  // The keywords are turned into two masks on the first call and reused for each further section.
  // An unknown keyword returns before `initialised` is set, so the next call parses again and
  // reports it again.
  if (!state->initialised) {
    const zem_elf_target_hooks *hooks = zem_elf_hooks_of(params->output);
    for (lang_section_flag_keyword *k = state->keywords; k != nullptr; k = k->next) {
      uint32_t value = 0;
      if (hooks->section_flag_keyword != nullptr)
        value = zem_elf_hook<zem_elf_section_flag_keyword_fn>(hooks->section_flag_keyword)(
            k->keyword);
      // The target's answer wins; the generic table is consulted only while the value is still
      // zero.
      for (const FlagName &f : kFlagNames)
        if (value == 0 && strcmp(f.name, k->keyword) == 0) value = f.value;
      if (value == 0) {
        params->callbacks->on_error_message("Unrecognized INPUT_SECTION_FLAG %s\n", k->keyword);
        return false;
      }
      (k->negated ? state->without_flags : state->with_flags) |= value;
      k->recognised = true;
    }
    state->initialised = true;
  }
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  const uint32_t flags = extra != nullptr ? extra->header.sh_flags : 0;
  // All wanted bits must be present and no unwanted one. For `SHF_ALLOC` with a negated
  // `SHF_WRITE` the masks are 0x2 and 0x1: flags 0x6 match, 0x3 do not. A section without ELF data
  // counts as having no flags.
  return (flags & state->with_flags) == state->with_flags && (flags & state->without_flags) == 0;
}
