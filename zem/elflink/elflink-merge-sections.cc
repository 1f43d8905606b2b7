// Mergeable input sections handed to the merge machinery, the edits after
// collection that drop debugging and unwind entries of removed code, the
// predicate they use to recognise such entries, and appending single
// relocations to a relocation section.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "support/work_pool.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elf-eh-frame-ahead.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-merge-ahead.h"
#include "zem/elflink/elflink-merge-read-ahead.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr const char *kSource = "zem/elflink-merge-sections";
constexpr unsigned kEditNone = 0;
constexpr unsigned kCompactEhFrameHdr = 2;

bool same_class(const zem_file *a, const zem_file *b) {
  return zem_elf_layout_of(a) == zem_elf_layout_of(b);
}

// Whether a section met through a relocation has been replaced or dropped;
// a section removed by garbage collection counts as dropped too.
bool section_gone(const zem_section_record *s) {
  return s->kept_section != nullptr || zem_elf_section_is_discarded(s) ||
         (s->flags & ZEM_SEC_EXCLUDE) != 0;
}

bool stab_entry_gone(uint32_t offset, void *walk) {
  return elf_reloc_symbol_gone(offset, static_cast<zem_elf_reloc_walk *>(walk));
}

zem_file *next_input(const zem_file *input) {
  return static_cast<zem_file *>(input->link_next_or_table);
}

using EditFn = bool (*)(zem_file *input, zem_section_record *s, zem_link_params *params,
                        zem_elf_reloc_walk *walk);

enum class EditOrder { inputs, output };

// Runs `edit` with a relocation walk over every ELF input section placed in
// the output section `name`, input by input or in their order in the
// output: 1 changed, 0 unchanged, -1 no walk.
int edit_sections_of(zem_file *output, zem_link_params *params, const char *name,
                     bool (*wanted)(const zem_section_record *), EditFn edit, EditOrder order) {
  zem_section_record *out = zem_find_section(output, name);
  if (out == nullptr) return 0;
  std::vector<zem_file *> inputs;
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input))
    if (zem_elf_is_elf_handle(input)) inputs.push_back(input);
  // The edits change neither where sections go nor the sizes of others.
  const std::vector<std::vector<zem_section_record *>> placed =
      elf_pick_sections(inputs, [out, wanted](const zem_section_record *s) {
        return s->output_section == out && s->size != 0 && wanted(s);
      });
  std::vector<std::pair<zem_file *, zem_section_record *>> work;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (zem_section_record *s : placed[i]) work.emplace_back(inputs[i], s);
  if (order == EditOrder::output)
    std::stable_sort(work.begin(), work.end(), [](const auto &a, const auto &b) {
      return a.second->output_offset < b.second->output_offset;
    });
  int changed = 0;
  for (auto [input, s] : work) {
    zem_elf_reloc_walk walk{};
    if (!elf_open_reloc_walk_for_section(&walk, params, s)) return -1;
    if (edit(input, s, params, &walk)) changed = 1;
    elf_close_reloc_walk_for_section(&walk, s);
  }
  return changed;
}

bool is_stabs_with_relocs(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_RELOC) != 0 && s->info_type == ZEM_INFO_STABS;
}

bool any_section(const zem_section_record *) { return true; }

bool drop_stabs(zem_file *input, zem_section_record *s, zem_link_params *,
                zem_elf_reloc_walk *walk) {
  auto *info = static_cast<zem_stab_section_info *>(zem_elf_section_data(s)->edit_info);
  return _zem_stabs_drop_discarded(input, s, info, stab_entry_gone, walk);
}

bool drop_frames(zem_file *input, zem_section_record *s, zem_link_params *params,
                 zem_elf_reloc_walk *walk) {
  _zem_elf_parse_eh_frame(input, params, s, walk);
  return _zem_elf_discard_section_eh_frame(input, params, s, elf_reloc_symbol_gone, walk);
}

using DiscardInfoFn = bool (*)(zem_file *, zem_elf_reloc_walk *, zem_link_params *);

// The backend's own edits, input by input: 1 changed, 0 unchanged, -1 no walk.
int backend_edits(zem_link_params *params) {
  int changed = 0;
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    const zem_elf_target_hooks *hooks = zem_elf_hooks_of(input);
    if (hooks->discard_info_hook == nullptr) continue;
    zem_elf_reloc_walk walk{};
    if (!elf_open_reloc_walk(&walk, params, input)) return -1;
    if (zem_elf_hook<DiscardInfoFn>(hooks->discard_info_hook)(input, &walk, params)) changed = 1;
    // Only the walk's symbols are held; the absolute section stands for none.
    elf_close_reloc_walk_for_section(&walk, &zem_abs_section);
  }
  return changed;
}

using SwapOut = void (*)(zem_file *, const zem_elf_reloc_record *, void *);

void append_entry(zem_file *file, zem_section_record *section,
                  const zem_elf_reloc_record *relocation, uint32_t entry_size, SwapOut swap) {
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

std::vector<zem_file *> elf_merge_inputs(zem_file *output, zem_link_params *params) {
  std::vector<zem_file *> inputs;
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input))
    if ((input->file_flags & ZEM_F_DYNAMIC) == 0 && zem_elf_is_elf_handle(input) &&
        same_class(input, output))
      inputs.push_back(input);
  return inputs;
}

std::vector<std::vector<zem_section_record *>> elf_mergeable_sections(
    const std::vector<zem_file *> &inputs) {
  return elf_pick_sections(inputs, [](const zem_section_record *s) {
    return (s->flags & ZEM_SEC_MERGE) != 0 && !zem_is_abs_section(s->output_section);
  });
}

bool zem_elf_collect_merge_sections(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  const std::unique_ptr<elf_merge_ahead> ahead = elf_take_merge_ahead(table);
  const std::vector<zem_file *> inputs = elf_merge_inputs(output, params);
  const std::vector<std::vector<zem_section_record *>> mergeable = elf_mergeable_sections(inputs);
  std::vector<elf_merge_read> reads;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (zem_section_record *s : mergeable[i]) {
      // Bytes past the end of the file stay unmerged: the final link reports
      // the truncated file when it copies them.
      if (!zem_section_bytes_in_file(inputs[i], s)) continue;
      if (const elf_merge_read *made = ahead != nullptr ? ahead->made_for(s) : nullptr) {
        reads.push_back(*made);
        continue;
      }
      elf_merge_read &r = reads.emplace_back(elf_merge_read{inputs[i], s, nullptr, false, false});
      r.record = _zem_new_merge_record(inputs[i], s, &r.failed);
    }
  elf_read_merge_contents_ahead(reads);
  bool all_added = true;
  for (const elf_merge_read &r : reads) {
    zem_elf_section_extra *extra = zem_elf_section_data(r.section);
    // A section that cannot be added stays unmerged; the groups already
    // made are still finished, or their members would have no places.
    if (r.failed) extra->edit_info = nullptr;
    const bool added = r.record != nullptr
                           ? _zem_join_merge_group(r.input, &table->merge_info, r.record,
                                                   &extra->edit_info, r.done)
                           : !r.failed;
    if (!added) {
      all_added = false;
      continue;
    }
    if (extra->edit_info != nullptr) r.section->info_type = ZEM_INFO_MERGED;
  }
  if (ahead != nullptr) ahead->hand_over(table->merge_info);
  if (table->merge_info != nullptr &&
      !_zem_finish_merge_groups(output, params, table->merge_info, elf_unmerge_section))
    return false;
  return all_added;
}

void elf_unmerge_section(zem_file *, zem_section_record *section) {
  ZEM_ASSERT(kSource, section->info_type == ZEM_INFO_MERGED);
  section->info_type = kEditNone;
}

int zem_elf_drop_discarded_info(zem_file *output, zem_link_params *params) {
  if (params->traditional_format || zem_elf_table(params) == nullptr) return 0;
  bool changed = false;
  const int stabs = edit_sections_of(output, params, ".stab", is_stabs_with_relocs, drop_stabs,
                                     EditOrder::inputs);
  if (stabs < 0) return -1;
  changed |= stabs > 0;
  if (params->eh_frame_hdr_kind != kCompactEhFrameHdr) {
    // Equal CIEs are shared with the first one met; met in the output's
    // order, that is the first one placed, which can serve all the others.
    const int frames =
        edit_sections_of(output, params, ".eh_frame", any_section, drop_frames, EditOrder::output);
    elf_end_eh_frame_parse_ahead(params);
    if (frames < 0) return -1;
    changed |= frames > 0;
  }
  const int backend = backend_edits(params);
  if (backend < 0) return -1;
  changed |= backend > 0;
  if (params->eh_frame_hdr_kind == kCompactEhFrameHdr) _zem_elf_end_eh_frame_entry_parsing(params);
  if (params->eh_frame_hdr_kind != 0 && params->output_kind != ZEM_OUTPUT_RELOCATABLE &&
      _zem_elf_size_eh_frame_hdr(output, params))
    changed = true;
  return changed ? 1 : 0;
}

bool elf_reloc_symbol_gone(uint32_t offset, zem_elf_reloc_walk *walk) {
  if (walk->unsorted) walk->current = walk->relocs;
  for (; walk->current != nullptr && walk->current < walk->end; ++walk->current) {
    const zem_elf_reloc_record &r = *walk->current;
    if (r.r_offset < offset) continue;
    if (r.r_offset > offset) return false;
    const uint32_t index = r.r_info >> walk->symbol_shift;
    if (index == 0) return true;
    const bool local = index < walk->local_count && walk->local_symbols != nullptr &&
                       zem_elf_st_bind(walk->local_symbols[index].st_info) == ZEM_STB_LOCAL;
    if (!local) {
      if (walk->symbol_links == nullptr || index < walk->first_global) return false;
      zem_link_hash_entry *entry = walk->symbol_links[index - walk->first_global];
      if (entry == nullptr) return false;
      zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
      if (!zem_link_is_defined(&h->root)) return false;
      const zem_section_record *s = h->root.def_section;
      return s->owner != walk->input || section_gone(s);
    }
    const zem_section_record *s =
        zem_elf_section_at_index(walk->input, walk->local_symbols[index].st_shndx);
    return s != nullptr && section_gone(s);
  }
  return false;
}

void zem_elf_append_rela_entry(zem_file *file, zem_section_record *section,
                               const zem_elf_reloc_record *relocation) {
  append_entry(file, section, relocation, 12, zem_elf32_swap_rela_out);
}

void zem_elf_append_rel_entry(zem_file *file, zem_section_record *section,
                              const zem_elf_reloc_record *relocation) {
  append_entry(file, section, relocation, 8, zem_elf32_swap_reloc_out);
}
