// Section-level passes of the ELF linker: link-once sections and COMDAT
// groups that keep one copy, the symbol matcher that tells whether two
// sections define the same symbols, and the registration of mergeable
// sections with the merge machinery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/work_pool.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink.h"

// One defined symbol of an input, in the compact form the matcher compares.
struct elf_compact_symbol {
  uint32_t name;  // offset in the input's symbol string table
  uint8_t info;
  uint8_t other;
};

// A bucket head: the defined symbols of one section index. The first head
// of a block is a header {none, number of buckets, 0}; the heads are
// followed in the same heap block by the compact symbols, bucket by bucket.
struct elf_symbol_bucket {
  const elf_compact_symbol *first;
  uint32_t count;
  uint32_t section_index;
};
using elf_symbol_buckets = elf_symbol_bucket;

// The defined symbols of `symbols` grouped by section index, in one malloc
// block (free() it); null when the block cannot be allocated.
elf_symbol_buckets *elf_build_symbol_buckets(uint32_t count, const zem_elf_raw_symbol *symbols);
// The sort order of symbol names: bytewise.
int elf_cmp_symbol_names(const char *a, const char *b);
// An input's symbols as the matcher counts them: 16 bytes each.
inline uint32_t elf_matcher_symbol_count(const zem_file *input) {
  return zem_elf_data(input)->symtab_header.sh_size / 16;
}
// Whether the matcher takes a widened section index for a section of the
// input's own: widened indexes from 0xfffffeff on are reserved values.
inline bool elf_matcher_valid_index(uint32_t index) { return index != 0 && index < 0xfffffeff; }

// A defined symbol as the matcher compares it.
struct elf_named_symbol {
  const char *name;
  uint8_t info;
  uint8_t other;
};
// Sorts a section's symbols, taken in table order, by name: two lists of
// the same symbols in the same table order come out the same.
void elf_sort_symbols_by_name(std::span<elf_named_symbol> symbols);
// Whether two sections' symbols, sorted by name, are the same and not none.
bool elf_same_sorted_symbols(std::span<const elf_named_symbol> a,
                             std::span<const elf_named_symbol> b);

// The first member of a group section; for a member, the next one around
// its group's ring.
inline zem_section_record *elf_next_in_group(const zem_section_record *s) {
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  return extra != nullptr ? extra->next_in_group : nullptr;
}

// Frees the bucket caches of every input (they live until the final link).
void zem_elf_release_symbol_buckets();

// Whether sections `a` and `b` (of ELF inputs) define the same symbols.
bool zem_elf_match_section_symbols(zem_section_record *a, zem_section_record *b,
                                   zem_link_params *params);
// The `check_already_linked` slot: true when `section` was discarded as a
// later copy of a link-once section or COMDAT group.
bool _zem_elf_check_already_linked(zem_file *input, zem_section_record *section,
                                   zem_link_params *params);
// The first member of the group `group` that defines the same symbols as
// `section`, or none.
zem_section_record *zem_elf_matching_group_member(zem_section_record *group,
                                                  zem_section_record *section,
                                                  zem_link_params *params);

// The records of an input's sections lie far apart, and following their
// links one by one waits for each in turn. The section headers of an ELF
// input, held in one array, mostly list the records in the order of the
// links: a walk over all of its sections asks through them for the record
// some places ahead of the one it looks at. Only a hint: the walk itself
// follows the links.
class zem_elf_record_prefetch {
 public:
  // `also`: a field past the output section that the walk reads too.
  explicit zem_elf_record_prefetch(const zem_file *input,
                                   zem_section_record *zem_section_record::*also = nullptr)
      : also_(also) {
    const zem_elf_file_data *data = zem_elf_is_elf_handle(input) ? zem_elf_data(input) : nullptr;
    if (data != nullptr && data->section_headers != nullptr) {
      headers_ = data->section_headers;
      count_ = data->section_count;
    }
    for (uint32_t i = 0; i < kDistance; ++i) step();
  }
  // Once for each record the walk visits.
  void step() {
    while (next_ < count_) {
      const zem_elf_section_header *h = headers_[next_++];
      if (h == nullptr || h->made_section == nullptr) continue;
      // The walks read the link and the fields up to the output section.
      __builtin_prefetch(&h->made_section->next);
      __builtin_prefetch(&h->made_section->output_section);
      if (also_ != nullptr) __builtin_prefetch(&(h->made_section->*also_));
      return;
    }
  }

 private:
  static constexpr uint32_t kDistance = 8;
  zem_section_record *zem_section_record::*also_;
  zem_elf_section_header *const *headers_ = nullptr;
  uint32_t count_ = 0;
  uint32_t next_ = 0;
};

// Each input's sections that `picks` chooses, in order. A pass over all
// sections touches many records, few of them wanted, and each step of a
// walk waits for the next record: workers walk the inputs side by side,
// only reading the records.
template <class Picks>
std::vector<std::vector<zem_section_record *>> elf_pick_sections(
    const std::vector<zem_file *> &inputs, Picks picks) {
  std::vector<std::vector<zem_section_record *>> picked(inputs.size());
  run_each(work_pool::shared(), inputs.size(), [&](std::size_t i) {
    zem_elf_record_prefetch prefetch(inputs[i]);
    for (zem_section_record *s = inputs[i]->first_section; s != nullptr; s = s->next) {
      prefetch.step();
      if (picks(s)) picked[i].push_back(s);
    }
  });
  return picked;
}

// ---- merged sections and discard edits ----

// The `merge_sections` slot: registers every mergeable input section that
// stays in the link and sizes the merged contents.
bool zem_elf_collect_merge_sections(zem_file *output, zem_link_params *params);
// The inputs whose sections the link merges, in link order.
std::vector<zem_file *> elf_merge_inputs(zem_file *output, zem_link_params *params);
// Each input's mergeable sections not discarded, in order (found on workers).
std::vector<std::vector<zem_section_record *>> elf_mergeable_sections(
    const std::vector<zem_file *> &inputs);
// The merge machinery's remove hook: the section is copied as it is.
void elf_unmerge_section(zem_file *file, zem_section_record *section);
// After collection and link-once handling: drops the `.stab` and
// `.eh_frame` entries that describe removed code, lets the backend edit its
// own sections and sizes `.eh_frame_hdr`. 1 changed, 0 unchanged, -1 failure.
int zem_elf_drop_discarded_info(zem_file *output, zem_link_params *params);
// Whether the entry at `offset` of the walked section goes because its
// relocation refers to removed code. Ask for increasing offsets.
bool elf_reloc_symbol_gone(uint32_t offset, zem_elf_reloc_walk *walk);
// Append one relocation at the end of a relocation section's contents; an
// entry that does not fit is reported and dropped.
void zem_elf_append_rela_entry(zem_file *file, zem_section_record *section,
                               const zem_elf_reloc_record *relocation);
void zem_elf_append_rel_entry(zem_file *file, zem_section_record *section,
                              const zem_elf_reloc_record *relocation);

// ---- section garbage collection ----

struct lang_section_flag_filter;

// Typed forms of the collection hooks of `zem_elf_target_hooks`.
using zem_elf_gc_reloc_target_fn = zem_section_record *(*)(zem_section_record *section,
                                                           zem_link_params *,
                                                           const zem_elf_reloc_record *,
                                                           zem_elf_link_symbol *h,
                                                           const zem_elf_raw_symbol *local);
using zem_elf_gc_keep_roots_fn = void (*)(zem_link_params *);
using zem_elf_gc_mark_dynamic_fn = bool (*)(zem_link_hash_entry *h, void *params);
using zem_elf_gc_mark_extra_fn = bool (*)(zem_link_params *, zem_elf_gc_reloc_target_fn);
using zem_elf_gc_release_counts_fn = bool (*)(zem_file *, zem_link_params *, zem_section_record *,
                                              const zem_elf_reloc_record *relocs);
using zem_elf_section_flag_keyword_fn = uint32_t (*)(const char *name);

inline constexpr uint32_t ZEM_ELF_PROP_GOT_HEADER_IN_GOT_PLT = 1u << 9;
inline constexpr uint32_t ZEM_ELF_PROP_GC = 1u << 17;

// The `collect_garbage_sections` slot.
bool zem_elf_collect_garbage(zem_file *output, zem_link_params *params);
bool _zem_elf_gc_mark_section(zem_link_params *params, zem_section_record *section,
                              zem_elf_gc_reloc_target_fn hook);
// Follows the walk's current relocation of `section`.
bool _zem_elf_gc_follow_reloc(zem_link_params *params, zem_section_record *section,
                              zem_elf_gc_reloc_target_fn hook, zem_elf_reloc_walk *walk);
zem_section_record *_zem_elf_gc_reloc_section(zem_link_params *params, zem_section_record *section,
                                              zem_elf_gc_reloc_target_fn hook,
                                              zem_elf_reloc_walk *walk, bool *start_stop);
zem_section_record *_zem_elf_start_stop_section(zem_link_params *params, zem_elf_link_symbol *h);

// Generic fillers of the collection hooks.
void _zem_elf_gc_keep_listed_symbols(zem_link_params *params);
bool zem_elf_gc_keep_dynamic_symbol(zem_link_hash_entry *h, void *params);
zem_section_record *_zem_elf_gc_reloc_target(zem_section_record *section,
                                             zem_link_params *params,
                                             const zem_elf_reloc_record *relocation,
                                             zem_elf_link_symbol *h,
                                             const zem_elf_raw_symbol *local);
bool _zem_elf_gc_keep_debug_sections(zem_link_params *params, zem_elf_gc_reloc_target_fn hook);

// Virtual-table hierarchy and slot use, recorded by the relocation scan.
bool zem_elf_gc_note_vtinherit(zem_file *input, zem_section_record *section,
                               zem_elf_link_symbol *parent, uint32_t offset);
bool zem_elf_gc_note_vtentry(zem_file *input, zem_section_record *section,
                             zem_elf_link_symbol *h, uint32_t addend);

// The `match_section_flags` slot (INPUT_SECTION_FLAGS).
bool zem_elf_match_section_flags(zem_link_params *params, lang_section_flag_filter *state,
                                 zem_section_record *section);

// ---- complex relocations ----

// Evaluates the prefix expression at `*cursor` (the name of an STT_RELC or
// STT_SRELC symbol) and moves the cursor past it. `dot` is the address of
// the place being relocated; `is_signed` selects signed arithmetic.
bool elf_eval_complex_expression(uint32_t *result, const char **cursor, zem_file *input,
                                 elf_final_link_state *state, uint32_t dot,
                                 zem_elf_raw_symbol *locals, uint32_t local_count,
                                 bool is_signed);
bool elf_resolve_complex_symbol(const char *name, zem_file *input, elf_final_link_state *state,
                                uint32_t *result, zem_elf_raw_symbol *locals,
                                uint32_t local_count);
bool elf_resolve_complex_section(const char *name, zem_section_record *sections,
                                 uint32_t *result, zem_file *input);
// Inserts `value` into the bit field that the relocation's addend describes.
zem_reloc_status zem_elf_apply_complex_reloc(zem_file *input, zem_section_record *section,
                                             uint8_t *contents,
                                             const zem_elf_reloc_record *relocation,
                                             uint32_t value);
