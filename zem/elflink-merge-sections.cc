// Mergeable input sections handed to the merge machinery, the predicate the
// discard edits use to recognise entries whose relocation points into
// removed code, and appending single relocations to a relocation section.
#include <cstring>

#include "zem/elflink-sections.h"
#include "zem/errors.h"
#include "zem/file.h"
#include "zem/merge.h"
#include "zem/section.h"

namespace {

constexpr const char *kSource = "zem/elflink-merge-sections";
constexpr unsigned kEditNone = 0;
constexpr unsigned kEditMerged = 2;

// Byte 4 of the ELF identification is the file class, which tells 32-bit from 64-bit files.
bool same_class(const zem_file *a, const zem_file *b) {
  return zem_elf_data(a)->file_header.e_ident[4] == zem_elf_data(b)->file_header.e_ident[4];
}

// Whether a section met through a relocation has been replaced or dropped.
bool section_gone(const zem_section_record *s) {
  return s->kept_section != nullptr || zem_elf_section_is_discarded(s);
}

using SwapOut = void (*)(zem_file *, const zem_elf_reloc_record *, void *);

// The section's reloc_count is the write position, so it must start at zero and count only entries
// added here. With 12-byte entries and a count of 3, the next goes to offset 36 and needs a size
// of at least 48.
void append_entry(zem_file *file, zem_section_record *section,
                  const zem_elf_reloc_record *relocation, uint32_t entry_size, SwapOut swap) {
  // Widened to 64 bits first, so that a large count cannot wrap round and pass the size check.
  const uint64_t at = uint64_t{section->reloc_count} * entry_size;
  if (section->contents == nullptr || at + entry_size > section->size) {
    // A full section keeps its contents and count; the entry is dropped.
    ZEM_ASSERT(kSource, false);
    return;
  }
  swap(file, relocation, section->contents + at);
  ++section->reloc_count;
}

}  // namespace

bool zem_elf_collect_merge_sections(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  for (zem_file *input = params->input_files; input != nullptr; input = static_cast<zem_file *>(input->link_next_or_table)) {
    // Shared libraries are linked against, not copied in, so their strings and constants are not
    // merged. Inputs of another class than the output are passed over too.
    if ((input->file_flags & ZEM_F_DYNAMIC) != 0 || !zem_elf_is_elf_handle(input) ||
        !same_class(input, output))
      continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      // An output section that is the absolute section marks an input section dropped from the
      // link.
      if ((s->flags & ZEM_SEC_MERGE) == 0 || zem_is_abs_section(s->output_section)) continue;
      zem_elf_section_extra *extra = zem_elf_section_data(s);
      if (!_zem_add_merge_section(input, &table->merge_info, s, &extra->edit_info)) return false;
      // The call can succeed without taking the section on; only one that got merge data is marked
      // as merged.
      if (extra->edit_info != nullptr) s->info_type = kEditMerged;
    }
  }
  if (table->merge_info != nullptr &&
      !_zem_finish_merge_groups(output, params, table->merge_info, elf_unmerge_section))
    return false;
  return true;
}

// Passed to _zem_finish_merge_groups as a callback to take the merged mark off a section again. It
// accepts only sections that zem_elf_collect_merge_sections marked.
void elf_unmerge_section(zem_file *, zem_section_record *section) {
  ZEM_ASSERT(kSource, section->info_type == kEditMerged);
  section->info_type = kEditNone;
}

// Answers whether the relocation at this offset refers to removed code; with no relocation there,
// the answer is no. The position is kept in the cookie between calls, so for sorted relocations
// the offsets must not go down. It stays on a match, so the same offset can be asked again.
bool elf_reloc_symbol_gone(uint32_t offset, void *cookie) {
  auto *walk = static_cast<zem_elf_reloc_walk *>(cookie);
  if (walk->unsorted) walk->current = walk->relocs;
  for (; walk->current != nullptr && walk->current < walk->end; ++walk->current) {
    const zem_elf_reloc_record &r = *walk->current;
    if (r.r_offset < offset) continue;
    if (r.r_offset > offset) return false;
    const uint32_t index = r.r_info >> walk->symbol_shift;
    // Symbol 0 names nothing, so such an entry counts as gone.
    if (index == 0) return true;
    const bool local = index < walk->local_count && walk->local_symbols != nullptr &&
                       zem_elf_st_bind(walk->local_symbols[index].st_info) == ZEM_STB_LOCAL;
    if (!local) {
      if (walk->symbol_links == nullptr || index < walk->first_global) return false;
      // The link entries start at the first global symbol: with first_global 5, index 7 is slot 2.
      zem_link_hash_entry *entry = walk->symbol_links[index - walk->first_global];
      if (entry == nullptr) return false;
      zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
      if (!zem_link_is_defined(&h->root)) return false;
      const zem_section_record *s = h->root.def_section;
      // A definition that came from another input means this input's copy was not the one chosen,
      // so the entry describes code that is not used.
      return s->owner != walk->input || section_gone(s);
    }
    const zem_section_record *s =
        zem_elf_section_at_index(walk->input, walk->local_symbols[index].st_shndx);
    // A symbol index without a section, as for an absolute symbol, keeps the entry.
    return s != nullptr && section_gone(s);
  }
  return false;
}

void zem_elf_append_rela_entry(zem_file *file, zem_section_record *section,
                               const zem_elf_reloc_record *relocation) {
  // An Elf32 entry with addend is three 32-bit words, one without is two; the size must match what
  // the swap function writes.
  append_entry(file, section, relocation, 12, zem_elf32_swap_rela_out);
}

void zem_elf_append_rel_entry(zem_file *file, zem_section_record *section,
                              const zem_elf_reloc_record *relocation) {
  append_entry(file, section, relocation, 8, zem_elf32_swap_reloc_out);
}
