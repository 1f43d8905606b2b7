// The linker's `.eh_frame` steps: parsing an input section, the discard
// pass with CIE merging, writing the edited section and mapping offsets.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elf-eh-frame-ahead.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"
#include "zem/elflink/elflink-sections.h"

namespace {

// Takes each input `.eh_frame` through parsing, discarding, offset mapping and writing. Parsing
// attaches an info record to the section, and the discard pass marks which FDEs stay, revives the
// CIEs they need and shrinks the section. Offsets are then mapped through the same entries, and
// writing produces the edited bytes and collects FDEs for the search table. The shared state owns
// the info records while sections hold plain pointers to them, so this work must be finished
// before `elf_eh_release_state`.
constexpr const char *kSource = "zem/elf-eh-frame";

bool big_endian_of(const zem_file *file) { return file->target->data_byte_order == ZEM_ENDIAN_BIG; }

bool is_pic(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

// Such a section has no relocations to tell which code an FDE covers, so its contents are examined
// instead.
bool linker_made_without_relocs(const zem_section_record *s) {
  return (s->flags & ZEM_SEC_LINKER_CREATED) != 0 && s->reloc_count == 0;
}

uint32_t symbol_of(const zem_elf_reloc_record &r) { return r.r_info >> 8; }

}  // namespace

// Finds the section that defines a symbol of the input. Symbols with local binding are looked up
// in the symbol table, others through the link entry after following its links. Returns null for
// an undefined symbol or one without a link entry.
zem_section_record *elf_eh_symbol_section(zem_elf_reloc_walk *walk, uint32_t index) {
  if (index < walk->local_count && walk->local_symbols != nullptr &&
      zem_elf_st_bind(walk->local_symbols[index].st_info) == ZEM_STB_LOCAL)
    return zem_elf_section_at_index(walk->input, walk->local_symbols[index].st_shndx);
  if (walk->symbol_links == nullptr || index < walk->first_global) return nullptr;
  zem_link_hash_entry *entry = walk->symbol_links[index - walk->first_global];
  if (entry == nullptr) return nullptr;
  zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
  return zem_link_is_defined(&h->root) ? h->root.def_section : nullptr;
}

namespace {

// The link entry of a global symbol. A symbol of a discarded duplicate
// (the personality reference of a COMDAT copy) has no recorded entry and is
// found by its name.
zem_link_hash_entry *global_entry(zem_link_params *params, zem_elf_reloc_walk *walk,
                                  uint32_t index) {
  // The index must not be below `first_global`, which the caller checks; a smaller one would wrap
  // around in the subtraction.
  if (walk->symbol_links != nullptr && walk->symbol_links[index - walk->first_global] != nullptr)
    return walk->symbol_links[index - walk->first_global];
  const zem_elf_section_header &symtab = zem_elf_data(walk->input)->symtab_header;
  zem_elf_raw_symbol sym{};
  if (zem_elf_get_elf_syms(walk->input, &symtab, 1, index, &sym, nullptr, nullptr) == nullptr)
    return nullptr;
  const char *name = zem_elf_string_or_empty(walk->input, symtab.sh_link, sym.st_name);
  if (name == nullptr || *name == 0) return nullptr;
  return zem_link_hash_lookup(params->hash, name, false, false, true);
}

// The link goes on after a bad section. With no info attached it is written unedited, but the
// search table is given up for the whole output because its FDEs are unknown.
void parse_failed(zem_file *file, zem_link_params *params, zem_section_record *section) {
  params->callbacks->on_error_message(
      zem_translate("%P: error in %B(%A); no .eh_frame_hdr table will be created.\n"), file,
      section);
  if (elf_eh_frame_hdr_state *state = elf_eh_state(params)) state->table_wanted = false;
}

// Fills in the identity of a CIE's personality; false when the CIE must stay
// unmerged.
bool identify_personality(zem_link_params *params, zem_elf_reloc_walk *walk, elf_eh_entry *cie,
                          bool *binds_locally) {
  elf_cie_record &r = *cie->full;
  const uint32_t index = r.personality_symbol;
  const bool local = index < walk->local_count && walk->local_symbols != nullptr &&
                     zem_elf_st_bind(walk->local_symbols[index].st_info) == ZEM_STB_LOCAL;
  if (!local) {
    if (index < walk->first_global) return false;
    zem_link_hash_entry *entry = global_entry(params, walk, index);
    if (entry == nullptr) return false;
    zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
    // The key is taken after following links, so that references from different inputs to the same
    // symbol get the same key.
    r.personality_key = reinterpret_cast<uintptr_t>(h);
    *binds_locally = _zem_elf_symbol_binds_locally(h, params, false);
    return true;
  }
  zem_section_record *s =
      zem_elf_section_at_index(walk->input, walk->local_symbols[index].st_shndx);
  // A personality defined in a discarded duplicate is judged by the copy that was kept. Without an
  // output section behind it, the CIE stays unmerged.
  if (s != nullptr && s->kept_section != nullptr) s = s->kept_section;
  if (s == nullptr || s->output_section == nullptr) return false;
  r.local_personality = true;
  // The input's id goes into the upper half, so equal symbol indexes of different inputs differ:
  // id 5 and index 12 give 0x50000000c.
  r.personality_key = (uint64_t{walk->input->id} << 32) | index;
  *binds_locally = true;
  return true;
}

// Prepares a CIE for merging when its first FDE is kept, then returns the CIE that the FDE should
// use. Passing a null state to `elf_merge_cie` keeps the CIE without looking for an equal one.
elf_eh_entry *find_merged_cie(zem_link_params *params, zem_section_record *s,
                              zem_elf_reloc_walk *walk, elf_eh_entry *cie) {
  if (!cie->removed || cie->merged || cie->full == nullptr) return elf_merge_cie(nullptr, cie, s);
  elf_cie_record &r = *cie->full;
  // Set before merging because the hash and the comparison both include the output section.
  r.output_section = s->output_section;
  if (r.has_personality) {
    bool binds_locally = false;
    if (!identify_personality(params, walk, cie, &binds_locally)) {
      // Without a known personality the CIE cannot be compared, so its record is dropped and it is
      // kept as it is.
      cie->full = nullptr;
      return elf_merge_cie(nullptr, cie, s);
    }
    // In position-independent output an absolute pointer would need a relocation at run time. When
    // the personality binds locally its distance is fixed at link time, so the pointer can be made
    // relative instead.
    if (binds_locally && is_pic(params) && (r.personality_encoding & 0x70) == ELF_EH_PE_ABSPTR &&
        _zem_elf_eh_can_make_relative()) {
      cie->make_personality_relative = true;
      cie->personality_relative = true;
    }
  }
  return elf_merge_cie(elf_eh_state(params), cie, s);
}

// Finds the last `.eh_frame` input of each output section, the only one that may keep its
// terminator. It runs once per link and needs the output offsets to be assigned.
void find_last_inputs(zem_link_params *params, elf_eh_frame_hdr_state *state) {
  state->last_input_known = true;
  std::vector<zem_file *> inputs;
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    inputs.push_back(in);
  // Sections not parsed yet count too: the discard pass edits them in input
  // order, after this walk. The name, far from the record, is read last:
  // many sections (the discarded copies of a C++ link's inline functions)
  // are out already.
  const std::vector<std::vector<zem_section_record *>> frames =
      elf_pick_sections(inputs, [](const zem_section_record *s) {
        return s->output_section != nullptr && !zem_is_abs_section(s->output_section) &&
               (s->info_type == ZEM_INFO_EH_FRAME || std::strcmp(s->name, ".eh_frame") == 0);
      });
  for (const std::vector<zem_section_record *> &of_input : frames)
    for (zem_section_record *s : of_input) {
      zem_section_record *&last = state->last_input[s->output_section];
      // With `>=`, the later input wins among sections at the same offset, which happens when the
      // earlier ones are empty.
      if (last == nullptr || s->output_offset >= last->output_offset) last = s;
    }
}

}  // namespace

// Creates the state on first use, so null means only that there is no ELF link table.
elf_eh_frame_hdr_state *elf_eh_state(zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return nullptr;
  if (table->eh_frame_info.state == nullptr)
    table->eh_frame_info.state = new elf_eh_frame_hdr_state;
  return static_cast<elf_eh_frame_hdr_state *>(table->eh_frame_info.state);
}

// Also frees the parsed infos that sections still point to through `edit_info`, so nothing may
// look at them afterwards. A second call does nothing.
void elf_eh_release_state(zem_elf_link_table *table) {
  if (table == nullptr) return;
  delete static_cast<elf_eh_frame_hdr_state *>(table->eh_frame_info.state);
  table->eh_frame_info.state = nullptr;
}

namespace {

// An input's `.eh_frame` is written last of all that reads its entries:
// its relocations are applied and its symbols' offsets mapped before, and
// nothing outside its input lists its FDEs. Only a CIE that it keeps may
// serve the FDEs of sections written later. A link of many small inputs
// holds hundreds of thousands of entries, which need not outlive the
// write. (A linker-made section may be written again.)
void drop_written_entries(zem_section_record *section, elf_eh_frame_section_info &info) {
  if ((section->flags & ZEM_SEC_LINKER_CREATED) != 0 || section->owner == nullptr) return;
  for (const elf_eh_entry &e : info.entries)
    if (e.is_cie && !e.removed) return;
  // List heads that point into this section's entries would dangle once the entries are freed, so
  // they are cleared first. Heads that belong to another section are left alone.
  const elf_eh_entry *first = info.entries.data();
  const elf_eh_entry *end = first + info.entries.size();
  for (zem_section_record *s = section->owner->first_section; s != nullptr; s = s->next) {
    zem_elf_section_extra *extra = zem_elf_section_data(s);
    if (extra == nullptr) continue;
    const auto *listed = static_cast<const elf_eh_entry *>(extra->fde_list);
    if (listed >= first && listed < end) extra->fde_list = nullptr;
  }
  // Swapping with an empty vector gives the memory back; `clear` would keep the capacity.
  std::vector<elf_eh_entry>().swap(info.entries);
  info.written = true;
}

}  // namespace

// The type tag is checked before the cast because `edit_info` holds a text section for compact
// entry sections.
elf_eh_frame_section_info *elf_eh_frame_info_of(const zem_section_record *section) {
  if (section->info_type != ZEM_INFO_EH_FRAME) return nullptr;
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  return extra != nullptr ? static_cast<elf_eh_frame_section_info *>(extra->edit_info) : nullptr;
}

unsigned _zem_elf_eh_frame_address_size(zem_file *file, zem_section_record *) {
  return zem_elf_layout_of(file)->elf_class == 2 ? 8 : 4;
}

bool _zem_elf_eh_can_make_relative() { return true; }

// Gathers the settings on which a parse depends. Relocations are not filled in; the caller adds
// them after sorting.
elf_eh_parse_env elf_eh_parse_env_of(zem_file *file, zem_link_params *params,
                                     const zem_section_record *section) {
  elf_eh_parse_env env;
  env.big_endian = big_endian_of(file);
  env.address_size = _zem_elf_eh_frame_address_size(file, nullptr);
  env.pic = is_pic(params);
  env.relocatable = params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  env.can_make_relative = _zem_elf_eh_can_make_relative();
  env.linker_made = linker_made_without_relocs(section);
  return env;
}

// Attaches the parsed entries to the section, taking the result made ahead when there is one and
// parsing here otherwise. Empty, discarded and already parsed sections are left alone.
void _zem_elf_parse_eh_frame(zem_file *file, zem_link_params *params, zem_section_record *section,
                             zem_elf_reloc_walk *walk) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  if (section->size == 0 || extra == nullptr || extra->edit_info != nullptr || state == nullptr ||
      (section->output_section != nullptr && zem_is_abs_section(section->output_section)))
    return;
  elf_eh_parse_env env = elf_eh_parse_env_of(file, params, section);
  const uint32_t reloc_count =
      walk != nullptr ? static_cast<uint32_t>(walk->end - walk->relocs) : 0;
  std::vector<zem_elf_reloc_record> sorted;
  if (reloc_count != 0) {
    env.relocs = walk->relocs;
    // The parser needs relocations ordered by offset. They are copied only when out of order, and
    // the stable sort keeps several relocations at one offset in their input order.
    if (walk->unsorted ||
        !std::is_sorted(walk->relocs, walk->end,
                        [](const auto &a, const auto &b) { return a.r_offset < b.r_offset; })) {
      sorted.assign(walk->relocs, walk->end);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto &a, const auto &b) { return a.r_offset < b.r_offset; });
      // The relocation indexes in the parse result refer to this sorted array and not to the
      // walk's, so symbols below are looked up through `env.relocs`.
      env.relocs = sorted.data();
    }
    env.reloc_count = reloc_count;
  }
  elf_eh_frame_parsed_ahead ahead;
  if (state->parse_ahead != nullptr) ahead = state->parse_ahead->take(section, env);
  if (ahead.terminator_only) return;
  std::unique_ptr<elf_eh_frame_section_info> info = std::move(ahead.info);
  if (!ahead.taken) {
    uint8_t *contents = nullptr;
    if (!zem_get_full_section_contents(file, section, &contents)) {
      parse_failed(file, params, section);
      return;
    }
    const std::unique_ptr<uint8_t, decltype(&free)> owned(contents, free);
    // A section that begins with a zero length and has no relocations holds no entries. It gets no
    // info and is later written as it is.
    if (section->size >= 4 && elf_read_eh_value(contents, 4, false, env.big_endian) == 0 &&
        reloc_count == 0)
      return;
    info = elf_parse_eh_frame_bytes(contents, section->size, env);
  }
  if (info == nullptr) {
    parse_failed(file, params, section);
    return;
  }
  for (uint32_t i = 0; i < info->zero_range_fdes; ++i)
    params->callbacks->on_map_message(
        zem_translate("discarding zero address range FDE in %B(%A).\n"), file, section);
  // The relocation index is turned into a symbol index here because the sorted copy is gone when
  // this function returns, while the personality is identified only in the discard pass.
  for (auto &cie : info->cies)
    if (cie->has_personality)
      cie->personality_symbol = symbol_of(env.relocs[cie->personality_reloc]);
  if (!env.linker_made) {
    // Each code section of this input heads the list of the FDEs that
    // describe it; an FDE whose symbol is defined by another input (a kept
    // duplicate elsewhere) is not listed. The code sections' records and
    // their data are far apart and seldom cached: each is asked for in a
    // pass of its own, so that the waits overlap.
    std::vector<zem_section_record *> codes(info->entries.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const elf_eh_entry &e = info->entries[i];
      if (e.is_cie || e.is_terminator()) continue;
      codes[i] = elf_eh_symbol_section(walk, symbol_of(env.relocs[e.reloc_index]));
      if (codes[i] != nullptr) __builtin_prefetch(&codes[i]->owner);
    }
    std::vector<zem_elf_section_extra *> heads(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      zem_section_record *code = codes[i];
      // Discarded code and code owned by another input get no list head, which leaves the matching
      // FDE unlinked.
      if (code == nullptr || zem_is_abs_section(code) || code->owner != file) continue;
      heads[i] = zem_elf_section_data(code);
      if (heads[i] != nullptr) __builtin_prefetch(&heads[i]->fde_list, 1);
    }
    // Each FDE is put in front of its section's list, so two FDEs A and B for the same code end up
    // as B, then A. The lists point into `entries`, which must not be resized from here on.
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (heads[i] == nullptr) continue;
      elf_eh_entry &e = info->entries[i];
      e.next_fde = static_cast<elf_eh_entry *>(heads[i]->fde_list);
      heads[i]->fde_list = &e;
    }
  }
  if (env.relocatable) info->cies.clear();
  // The section keeps a plain pointer; ownership moves to the shared state on the next line.
  extra->edit_info = info.get();
  state->section_infos.push_back(std::move(info));
  section->info_type = ZEM_INFO_EH_FRAME;
}

// Decides which entries survive and computes the new size; returns whether the size changed.
// `deleted` is asked about the offset of an FDE's initial location. CIEs are not judged by
// themselves: one is kept only when a kept FDE needs it.
bool _zem_elf_discard_section_eh_frame(zem_file *file, zem_link_params *params,
                                       zem_section_record *section,
                                       bool (*deleted)(uint32_t offset, zem_elf_reloc_walk *walk),
                                       zem_elf_reloc_walk *walk) {
  elf_eh_frame_section_info *info = elf_eh_frame_info_of(section);
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  if (info == nullptr || state == nullptr) return false;
  if (!state->last_input_known) find_last_inputs(params, state);
  const auto last = state->last_input.find(section->output_section);
  // If no last section is known for this output, the terminator is kept.
  const bool last_in_output = last == state->last_input.end() || last->second == section;
  const unsigned width = _zem_elf_eh_frame_address_size(file, section);
  const bool linker_made = linker_made_without_relocs(section);
  const bool big = big_endian_of(file);
  uint8_t *contents = nullptr;
  if (linker_made && !zem_get_full_section_contents(file, section, &contents)) return false;
  const std::unique_ptr<uint8_t, decltype(&free)> owned(contents, free);
  for (elf_eh_entry &e : info->entries) {
    if (e.is_terminator()) {
      // A zero length ends a reader's walk, so a terminator in the middle of the output would hide
      // all entries behind it.
      e.removed = !last_in_output;
      continue;
    }
    // FDEs kept by an earlier run are skipped too, so that they are not counted or merged twice.
    if (e.is_cie || e.cie == nullptr || !e.removed) continue;
    bool keep;
    if (linker_made) {
      // A linker-made FDE gets its initial location only when the section
      // is written; a non-zero address range is what marks it as live.
      const unsigned w = elf_eh_encoding_width(e.fde_encoding, width);
      // The address range follows the initial location and has the same width: with 4-byte values
      // it is read 12 bytes into the entry.
      keep = elf_read_eh_value(contents + e.offset + 8 + w, w, false, big) != 0;
    } else {
      keep = !deleted(e.offset + 8, walk);
    }
    if (!keep) continue;
    // These bits tell what a pointer is relative to, apart from its width.
    const uint8_t application = e.fde_encoding & 0x70;
    // Such an initial location is known only at load time, so the FDE cannot be put into the
    // link-time table.
    if (is_pic(params) && ((application == ELF_EH_PE_ABSPTR && !e.make_relative) ||
                           application == ELF_EH_PE_ALIGNED)) {
      state->table_wanted = false;
      // The first ten cases are reported one by one, the eleventh announces that the rest are
      // dropped, and later ones are only counted.
      if (state->encoding_warnings < 10) {
        params->callbacks->on_error_message(
            zem_translate(
                "%P: FDE encoding in %B(%A) prevents .eh_frame_hdr table being created.\n"),
            file, section);
      } else if (state->encoding_warnings == 10) {
        params->callbacks->on_error_message(
            zem_translate("%P: Further warnings about FDE encoding preventing .eh_frame_hdr "
                          "generation dropped.\n"));
      }
      ++state->encoding_warnings;
    }
    e.removed = false;
    ++state->fde_count;
    // The FDE is redirected to the surviving CIE, which may lie in an earlier section of the same
    // output.
    e.cie = find_merged_cie(params, section, walk, e.cie);
  }
  // The entries point into the records freed on the next line, so these pointers have to be
  // cleared first.
  for (elf_eh_entry &e : info->entries) e.full = nullptr;
  info->cies.clear();
  // Recorded only the first time, so that a repeated pass still has the input size and not an
  // edited one.
  if (section->size_before_relax == 0) section->size_before_relax = section->size;
  const uint32_t old_size = section->size;
  section->size = elf_eh_assign_offsets(*info, width);
  return section->size != old_size;
}

// Sections that were not edited keep their offsets. An edited one can be asked about only until it
// is written.
int64_t _zem_elf_eh_frame_section_offset(zem_file *, zem_link_params *, zem_section_record *section,
                                         uint32_t offset) {
  const elf_eh_frame_section_info *info = elf_eh_frame_info_of(section);
  if (info == nullptr || section->size_before_relax == 0) return offset;
  // The entries are gone after writing, and an empty list would let the offset through unmapped.
  ZEM_ASSERT(kSource, !info->written);
  return elf_eh_frame_map_offset(*info, section->size_before_relax, section->size, offset);
}

// Rewrites an edited section and writes it out; a section without parse info goes out unchanged.
bool _zem_elf_write_section_eh_frame(zem_file *output, zem_link_params *params,
                                     zem_section_record *section, uint8_t *contents) {
  elf_eh_frame_section_info *info = elf_eh_frame_info_of(section);
  if (info == nullptr || section->size_before_relax == 0)
    return zem_write_section_contents(output, section->output_section, contents,
                                      section->output_offset, section->size);
  const unsigned width = _zem_elf_eh_frame_address_size(section->owner, section);
  ZEM_ASSERT(kSource, width != 0);
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  std::vector<elf_eh_frame_hdr_entry> *table = nullptr;
  if (state != nullptr && state->table_wanted) {
    // The first section written sets up the FDE array shared by all of them. It is reserved for
    // the count from the discard pass, which the header writer later compares with what was
    // collected.
    if (!state->have_fde_array) {
      state->compact = false;
      state->have_fde_array = true;
      state->fde_array.reserve(state->fde_count);
    }
    table = &state->fde_array;
  }
  elf_eh_write_env env;
  env.big_endian = big_endian_of(section->owner);
  env.address_size = width;
  env.relocatable = params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  env.output_offset = section->output_offset;
  env.output_address = section->output_section->address + section->output_offset;
  if (zem_elf_link_table *t = zem_elf_table(params);
      t != nullptr && t->got_symbol != nullptr && zem_link_is_defined(&t->got_symbol->root)) {
    const zem_section_record *got = t->got_symbol->root.def_section;
    // The address of the GOT symbol itself. Without a defined symbol the field keeps its default.
    env.got_address = t->got_symbol->root.def_value + got->output_offset +
                      (got->output_section != nullptr ? got->output_section->address : 0);
  }
  for (const elf_eh_entry &e : info->entries) {
    // One message per section is enough, hence the break; writing continues regardless.
    if (!e.removed && !e.is_cie && (e.fde_encoding & 0x70) == ELF_EH_PE_DATAREL) {
      params->callbacks->on_error_message(
          zem_translate("%P: DW_EH_PE_datarel unspecified for this architecture.\n"));
      break;
    }
  }
  std::vector<uint8_t> out;
  // Reads the input at its original size and must produce exactly the size computed by the discard
  // pass; offsets were already handed out on that basis, so a failure aborts.
  if (!elf_eh_rewrite_section(*info, contents, section->size_before_relax, env, table,
                              section->size, &out)) {
    ZEM_ABORT(kSource, "_zem_elf_write_section_eh_frame");
  }
  // A section whose entries were all removed has nothing to write.
  if (!out.empty() && !zem_write_section_contents(output, section->output_section, out.data(),
                                                  section->output_offset, section->size))
    return false;
  // Comes after the write because the rewrite reads the entries that this frees.
  drop_written_entries(section, *info);
  return true;
}
