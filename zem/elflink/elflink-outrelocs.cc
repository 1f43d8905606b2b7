// The output's relocation sections: their allocation, the relocations a
// linker script asks for, the patching of global symbol indexes once the
// symbol table is out and the sort by offset; the sort of the dynamic
// relocations and the final values of `.dynamic`.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {
constexpr const char *kSource = "elflink-outrelocs.cc";
constexpr uint32_t kPropDynamicRelExcludesPlt = 1u << 7;

// Reads r_offset from an entry still in the output's byte order. It is the first word of both the
// REL and the RELA layout, so the sort needs no decoding and no case for the format.
uint32_t entry_offset(const zem_file *output, const uint8_t *entry) {
  return output->target->read_header_u32(entry);
}

}  // namespace

// Here count is the number of entries to make room for: 5 entries of 12 bytes give an sh_size of
// 60. elf_reloc_link_order uses the same field as the index of the next free entry, so it must
// then be below the number allocated here.
bool _zem_elf_alloc_reloc_section(zem_file *output, zem_elf_reloc_data *data) {
  zem_elf_section_header *header = data->header;
  header->sh_size = header->sh_entsize * data->count;
  header->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, header->sh_size));
  // A null result for an empty section is no failure.
  if (header->contents == nullptr && header->sh_size != 0) return false;
  // One slot per relocation, zeroed because a null slot means that the entry's symbol index is
  // already final. An array that is already there is kept. It comes from the heap, not the pool,
  // and elf_link_adjust_relocs frees it after sorting.
  if (data->symbol_links == nullptr && data->count > 0) {
    data->symbol_links = static_cast<zem_link_hash_entry **>(
        zem_heap_zalloc_array(data->count, sizeof(zem_link_hash_entry *)));
    if (data->symbol_links == nullptr) return false;
  }
  return true;
}

// Appends one relocation to the section's REL or RELA table. The target becomes a symbol index,
// the addend goes into the section's bytes if the howto keeps it there, and the entry is written
// at data->count. A global symbol without an index yet is noted in symbol_links for
// elf_link_adjust_relocs to fill in.
bool elf_reloc_link_order(zem_file *output, zem_link_params *params, zem_section_record *section,
                          zem_link_order *order) {
  const zem_link_order_reloc_info *info = order->reloc;
  const zem_howto_record *howto = zem_lookup_reloc_howto(output, info->code);
  if (howto == nullptr) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  int32_t addend = info->addend;
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  zem_elf_reloc_data *data = extra->rel.header != nullptr ? &extra->rel
                             : extra->rela.header != nullptr ? &extra->rela
                                                             : nullptr;
  if (data == nullptr) {
    // A section that gets a script-made relocation always has a relocation
    // header; report the inconsistency and fail instead of writing nowhere.
    _zem_report_assertion(kSource, __LINE__);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }

  uint32_t index = 0;
  const char *name;
  if (order->type == LINK_ORDER_SECTION_RELOC) {
    zem_section_record *target = info->target.section;
    name = target->name;
    // The section number goes into r_info as the symbol index, so this relies on section symbols
    // being numbered like their sections. Index 0 would mean no symbol at all, hence the
    // assertion.
    index = static_cast<uint32_t>(target->output_section != nullptr
                                      ? target->output_section->target_index
                                      : target->target_index);
    ZEM_ASSERT(kSource, index != 0);
  } else {
    name = info->target.name;
    zem_link_hash_entry *h =
        zem_link_hash_lookup_with_wrap(output, params, name, false, false, true);
    // A defined symbol is replaced by the section symbol of its output section, and the addend
    // takes up the distance: an output section at 0x1000 with the input at offset 0x20 adds
    // 0x1020. If the defining section has no output section, the index stays 0 and the addend is
    // unchanged.
    if (h != nullptr && zem_link_is_defined(h)) {
      zem_section_record *def = h->def_section;
      if (def->output_section != nullptr) {
        index = static_cast<uint32_t>(def->output_section->target_index);
        addend += static_cast<int32_t>(def->output_section->address + def->output_offset);
      }
    } else if (h != nullptr) {
      // The symbol has no output index yet. Its slot in symbol_links has the same number as the
      // relocation about to be written, and symtab_index must have become zero or more by the time
      // elf_link_adjust_relocs reads it.
      zem_elf_sym(h)->symtab_index = -2;
      if (data->symbol_links != nullptr) data->symbol_links[data->count] = h;
    } else if (!params->callbacks->on_unattached_reloc(params, name, nullptr, nullptr, 0)) {
      return false;
    }
  }

  // The field starts as zeros, so what gets written is the addend alone, in the form the howto
  // gives it. A zero addend leaves the section's bytes as they are.
  if (howto->partial_inplace && addend != 0) {
    const unsigned size = zem_get_reloc_size(howto);
    // At least one byte is allocated, so that data() is a valid pointer even for a howto of size
    // 0.
    std::vector<uint8_t> field(size != 0 ? size : 1, 0);
    const zem_reloc_status status =
        _zem_relocate_contents(howto, output, static_cast<uint32_t>(addend), field.data());
    // An overflow that the callback accepts does not stop the link: the field is written as the
    // relocation left it.
    if (status == RELOC_OVERFLOW) {
      if (!params->callbacks->on_reloc_overflow(params, nullptr, name, howto->name,
                                                static_cast<uint32_t>(addend), nullptr, nullptr, 0))
        return false;
    } else if (status != RELOC_OK) {
      ZEM_ABORT(kSource, "elf_reloc_link_order");
    }
    if (!zem_write_section_contents(output, section, field.data(),
                                    uint64_t{order->offset} * zem_octets_per_byte_of(output), size))
      return false;
  }

  zem_elf_reloc_record rel{};
  rel.r_offset = order->offset;
  // In relocatable output r_offset counts from the start of the section, otherwise it is an
  // address: offset 0x10 in a section at 0x8000 gives 0x10 or 0x8010.
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE) rel.r_offset += section->address;
  rel.r_info = zem_elf_r_info(index, howto->type);
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  // A REL entry has no addend field, so there the addend exists only in the section's bytes
  // written above.
  if (data == &extra->rel) {
    layout->swap_reloc_out(output, &rel, data->header->contents + uint64_t{data->count} * layout->rel_size);
  } else {
    rel.r_addend = addend;
    layout->swap_rela_out(output, &rel, data->header->contents + uint64_t{data->count} * layout->rela_size);
  }
  // Raised last, because both the symbol_links slot and the place of the entry are worked out from
  // the old value.
  ++data->count;
  return true;
}

// Finishes one relocation table in place: fills in the symbol indexes left open, lets the target's
// hook adjust the entries, then sorts them if asked. It has to run after the global symbols got
// their output indexes.
bool elf_link_adjust_relocs(zem_file *output, zem_section_record *section, zem_elf_reloc_data *data,
                            bool sort) {
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const uint32_t size = data->header->sh_entsize;
  // The entry size alone tells the two formats apart; a size that fits neither is an internal
  // error.
  const bool rela = size == layout->rela_size;
  if (!rela && size != layout->rel_size) ZEM_ABORT(kSource, "elf_link_adjust_relocs");
  uint8_t *bytes = data->header->contents;
  if (data->symbol_links != nullptr) {
    for (uint32_t i = 0; i < data->count; ++i) {
      zem_link_hash_entry *h = data->symbol_links[i];
      // Section symbols, defined symbols and unattached relocations got their index when the entry
      // was written.
      if (h == nullptr) continue;
      const int32_t index = zem_elf_sym(h)->symtab_index;
      ZEM_ASSERT(kSource, index >= 0);
      zem_elf_reloc_record rel{};
      uint8_t *place = bytes + uint64_t{i} * size;
      if (rela)
        layout->swap_rela_in(output, place, &rel);
      else
        layout->swap_reloc_in(output, place, &rel);
      // Only the symbol part changes; the type, offset and addend go back as they were read.
      rel.r_info = zem_elf_r_info(static_cast<uint32_t>(index), zem_elf_r_type(rel.r_info));
      if (rela)
        layout->swap_rela_out(output, &rel, place);
      else
        layout->swap_reloc_out(output, &rel, place);
    }
  }
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  // Runs between patching and sorting, so the hook sees final symbol indexes while symbol_links
  // still matches the entries slot by slot.
  if (hooks->adjust_relocs_hook != nullptr)
    reinterpret_cast<void (*)(zem_section_record *, zem_elf_reloc_data *)>(
        hooks->adjust_relocs_hook)(section, data);

  if (sort && data->count != 0) {
    // A stable sort by offset: equal offsets keep their order.
    std::vector<uint32_t> order(data->count);
    // Sorts entry numbers instead of entries, since the entry size is known only at run time.
    // Offsets 8, 4, 8 give the order 1, 0, 2, and the entries are then copied out in that order.
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return entry_offset(output, bytes + uint64_t{a} * size) <
             entry_offset(output, bytes + uint64_t{b} * size);
    });
    std::vector<uint8_t> sorted(uint64_t{data->count} * size);
    for (uint32_t i = 0; i < data->count; ++i)
      memcpy(sorted.data() + uint64_t{i} * size, bytes + uint64_t{order[i]} * size, size);
    memcpy(bytes, sorted.data(), sorted.size());
    // After the sort the slots no longer match the entries, and patching through them again would
    // put indexes into the wrong relocations.
    free(data->symbol_links);
    data->symbol_links = nullptr;
  }
  return true;
}

namespace {

// A dynamic relocation decoded for sorting. key holds the symbol bits of r_info for the first sort
// and, past the relative entries, the lowest offset of the symbol's run for the second. cls is the
// target's class, of which 1 (relative) and 4 (PLT) matter here.
struct DynRelocEntry {
  uint32_t key;
  int cls;
  zem_elf_reloc_record rel;
};

}  // namespace

// Sorts the dynamic relocations across all input pieces of the output section and deals them back
// into the pieces' contents. Returns how many relative ones lead the table. A return of 0 can mean
// no relative entries, nothing sorted or an error; *sorted is set only when the sort was done.
uint32_t elf_sort_dynamic_relocs(zem_file *output, zem_link_params *params,
                                 zem_section_record **sorted) {
  *sorted = nullptr;
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  zem_section_record *rela_dyn = zem_find_section(output, ".rela.dyn");
  zem_section_record *rel_dyn = zem_find_section(output, ".rel.dyn");
  const bool have_rela = rela_dyn != nullptr && rela_dyn->size != 0;
  const bool have_rel = rel_dyn != nullptr && rel_dyn->size != 0;
  zem_section_record *chosen;
  // With both sections in use, the sizes of the pieces decide which one is sorted. For entries of
  // 12 (RELA) and 8 (REL) bytes, a piece of 36 votes RELA, 16 votes REL, 24 fits both and does not
  // vote, and 10 fits neither and fails. Votes that disagree fail too, and without a vote RELA is
  // taken.
  if (have_rela && have_rel) {
    int vote = 0;  // 1 RELA, 2 REL
    for (zem_section_record *out : {rela_dyn, rel_dyn}) {
      for (auto *o = static_cast<zem_link_order *>(out->map_head); o != nullptr; o = o->next) {
        if (o->type != LINK_ORDER_INDIRECT) continue;
        const uint32_t s = o->input_section->size;
        const bool by_rela = s % layout->rela_size == 0;
        const bool by_rel = s % layout->rel_size == 0;
        int this_vote = by_rela && !by_rel ? 1 : by_rel && !by_rela ? 2 : 0;
        if (!by_rela && !by_rel) {
          _zem_emit_message(zem_translate("%B: Unable to sort relocs - they are of an unknown "
                                          "size"),
                            output);
          zem_set_error(ZEM_ERR_INVALID_OPERATION);
          return 0;
        }
        if (this_vote != 0 && vote != 0 && this_vote != vote) {
          _zem_emit_message(zem_translate("%B: Unable to sort relocs - they are in more than one "
                                          "size"),
                            output);
          zem_set_error(ZEM_ERR_INVALID_OPERATION);
          return 0;
        }
        if (this_vote != 0) vote = this_vote;
      }
    }
    chosen = vote == 2 ? rel_dyn : rela_dyn;
  } else if (have_rela) {
    chosen = rela_dyn;
  } else if (have_rel) {
    chosen = rel_dyn;
  } else {
    return 0;
  }
  const bool rela = chosen == rela_dyn;
  const uint32_t entry_size = rela ? layout->rela_size : layout->rel_size;
  uint64_t total = 0;
  for (auto *o = static_cast<zem_link_order *>(chosen->map_head); o != nullptr; o = o->next)
    if (o->type == LINK_ORDER_INDIRECT) total += o->input_section->size;
  // The pieces must account for the whole section. If anything else takes up room in it, entry
  // numbers would not match places in the output, and it is left unsorted.
  if (total != chosen->size || chosen->size / entry_size == 0) return 0;
  const uint32_t count = chosen->size / entry_size;

  std::vector<DynRelocEntry> entries;
  entries.resize(count);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const uint32_t opb = zem_octets_per_byte_of(output);
  for (auto *o = static_cast<zem_link_order *>(chosen->map_head); o != nullptr; o = o->next) {
    if (o->type != LINK_ORDER_INDIRECT) continue;
    zem_section_record *in = o->input_section;
    // The sorted entries are written back into the pieces' contents, so each non-empty piece needs
    // its bytes in memory. Nothing has been changed yet at this point.
    if (in->size != 0 && in->contents == nullptr) return 0;
    // Places each piece's entries by its offset in the output: offset 24 with entries of 12 and
    // one octet per byte starts at entry 2.
    const uint32_t first = in->output_offset * opb / entry_size;
    for (uint32_t i = 0; i < in->size / entry_size && first + i < count; ++i) {
      DynRelocEntry &e = entries[first + i];
      if (rela)
        layout->swap_rela_in(output, in->contents + uint64_t{i} * entry_size, &e.rel);
      else
        layout->swap_reloc_in(output, in->contents + uint64_t{i} * entry_size, &e.rel);
      // Without a hook each entry is of class 0, so none counts as relative.
      e.cls = hooks->dynamic_reloc_class != nullptr
                  ? hooks->dynamic_reloc_class(params, in, &e.rel)
                  : 0;
      // In 32-bit ELF the low 8 bits of r_info are the type, and the rest is the symbol index.
      e.key = e.rel.r_info & 0xffffff00u;
    }
  }
  // First sort: relative entries to the front, the others grouped by symbol and ordered by offset
  // within each group.
  std::sort(entries.begin(), entries.end(), [](const DynRelocEntry &a, const DynRelocEntry &b) {
    if ((a.cls == 1) != (b.cls == 1)) return a.cls == 1;
    if (a.key != b.key) return a.key < b.key;
    return a.rel.r_offset < b.rel.r_offset;
  });
  uint32_t relative = 0;
  while (relative < count && entries[relative].cls == 1) ++relative;
  // Gives each entry of a symbol's run the run's lowest offset, which is its first after the sort
  // above. With symbol 3 at 0x20 and 0x30 and symbol 5 at 0x10 and 0x40, the keys are 0x20 and
  // 0x10, so within one class symbol 5's pair comes first. A symbol's relocations stay together,
  // which lets a dynamic loader reuse its last lookup.
  for (uint32_t i = relative; i < count;) {
    uint32_t j = i;
    const uint32_t symbol = entries[i].rel.r_info & 0xffffff00u;
    const uint32_t first_offset = entries[i].rel.r_offset;
    while (j < count && (entries[j].rel.r_info & 0xffffff00u) == symbol) entries[j++].key = first_offset;
    i = j;
  }
  // Second sort: the relative entries stay where they are, the rest go by class, then by run, then
  // by offset.
  std::sort(entries.begin() + relative, entries.end(),
            [](const DynRelocEntry &a, const DynRelocEntry &b) {
              if (a.cls != b.cls) return a.cls < b.cls;
              if (a.key != b.key) return a.key < b.key;
              return a.rel.r_offset < b.rel.r_offset;
            });

  // PLT relocations that all sort last: their section goes last as well.
  zem_elf_link_table *table = zem_elf_table(params);
  if (table != nullptr && table->plt_reloc_section != nullptr &&
      table->plt_reloc_section->output_section == chosen) {
    uint32_t plt = 0;
    while (plt < count - relative && entries[count - 1 - plt].cls == 4) ++plt;
    // The PLT section is moved only if it has room for exactly the class 4 entries at the end, for
    // example 3 entries of 12 bytes in a section of 36. It then gets just those when the entries
    // are dealt out.
    if (plt != 0 && table->plt_reloc_section->size == uint64_t{plt} * entry_size) {
      zem_link_order *previous = nullptr;
      for (auto *o = static_cast<zem_link_order *>(chosen->map_head); o != nullptr;
           previous = o, o = o->next) {
        if (o->type != LINK_ORDER_INDIRECT || o->input_section != table->plt_reloc_section) continue;
        // Already the last piece, so the list stays as it is.
        if (o->next == nullptr) break;
        if (previous == nullptr)
          chosen->map_head = o->next;
        else
          previous->next = o->next;
        auto *tail = static_cast<zem_link_order *>(chosen->map_tail);
        tail->next = o;
        o->next = nullptr;
        chosen->map_tail = o;
        break;
      }
    }
  }

  // Deals the sorted entries out in link order. Offsets are assigned anew because the PLT piece
  // may have moved: pieces of 24 and 12 bytes get offsets 0 and 24 and receive entries 0 to 1 and
  // entry 2. A piece thus no longer holds the relocations it came with.
  uint32_t position = 0;
  for (auto *o = static_cast<zem_link_order *>(chosen->map_head); o != nullptr; o = o->next) {
    if (o->type != LINK_ORDER_INDIRECT) continue;
    zem_section_record *in = o->input_section;
    in->output_offset = position * entry_size / opb;
    const uint32_t n = in->size / entry_size;
    for (uint32_t i = 0; i < n && position < count; ++i, ++position) {
      if (rela)
        layout->swap_rela_out(output, &entries[position].rel, in->contents + uint64_t{i} * entry_size);
      else
        layout->swap_reloc_out(output, &entries[position].rel, in->contents + uint64_t{i} * entry_size);
    }
  }
  *sorted = chosen;
  return relative;
}

namespace {

zem_section_record *dynamic_owner_section(zem_elf_link_table *table, const char *name) {
  return table->dynamic_owner != nullptr ? zem_find_linker_created_section(table->dynamic_owner, name)
                                         : nullptr;
}

}  // namespace

// Puts the final values into the entries of .dynamic, in place, so the output's addresses and
// sizes must be settled. relative_count and sorted are what elf_sort_dynamic_relocs gave back. In
// the switch, continue leaves an entry as it is, while break goes on to write it back.
bool elf_fill_dynamic_section(zem_file *output, zem_link_params *params, uint32_t relative_count,
                              zem_section_record *sorted) {
  zem_elf_link_table *table = zem_elf_table(params);
  zem_section_record *dynamic = dynamic_owner_section(table, ".dynamic");
  ZEM_ASSERT(kSource, dynamic != nullptr);
  // A missing .dynamic is a failure; one without contents has nothing to fill in and counts as
  // success.
  if (dynamic == nullptr || dynamic->contents == nullptr) return dynamic != nullptr;
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  bool count_written = false;
  const uint32_t entries = dynamic->size / layout->dyn_size;
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t *place = dynamic->contents + uint64_t{i} * layout->dyn_size;
    zem_elf_dyn_record dyn{};
    layout->swap_dyn_in(output, place, &dyn);
    const char *name = nullptr;
    bool want_size = false;
    bool want_address_of_output = false;
    switch (dyn.d_tag) {
      case DT_NULL:
        // The first spare DT_NULL becomes the count of relative relocations, DT_RELACOUNT or
        // DT_RELCOUNT by the type of the sorted section. It needs another entry after it, as the
        // table must still end in a DT_NULL, and count_written keeps it to one.
        if (!count_written && relative_count > 0 && i + 1 < entries && sorted != nullptr) {
          const zem_elf_section_extra *extra = zem_elf_section_data(sorted);
          const uint32_t type = extra != nullptr ? extra->header.sh_type : 0;
          if (type == ZEM_SHT_RELA || type == ZEM_SHT_REL) {
            dyn.d_tag = type == ZEM_SHT_RELA ? DT_RELACOUNT : DT_RELCOUNT;
            dyn.d_val = relative_count;
            count_written = true;
            break;
          }
        }
        continue;
      case DT_INIT:
      case DT_FINI: {
        const char *fn = dyn.d_tag == DT_INIT ? params->init_function : params->fini_function;
        zem_link_hash_entry *h = fn != nullptr ? zem_link_hash_lookup(params->hash, fn, false, false, true)
                                               : nullptr;
        // Without a defined function of that name the entry keeps the value it has.
        if (h == nullptr || !zem_link_is_defined(h)) continue;
        zem_section_record *out = h->def_section->output_section;
        // Value 0x10 in an input section at offset 0x200 of an output section at 0x8000 gives
        // 0x8210. A section left out of the output gives 0.
        dyn.d_val = out != nullptr ? h->def_value + h->def_section->output_offset + out->address : 0;
        break;
      }
      // The array tags describe a whole output section, found by name in the output. The tags from
      // DT_HASH to DT_VERSYM look up a section the linker made and take its place inside its
      // output section.
      case DT_PREINIT_ARRAYSZ: name = ".preinit_array"; want_size = true; want_address_of_output = true; break;
      case DT_INIT_ARRAYSZ: name = ".init_array"; want_size = true; want_address_of_output = true; break;
      case DT_FINI_ARRAYSZ: name = ".fini_array"; want_size = true; want_address_of_output = true; break;
      case DT_PREINIT_ARRAY: name = ".preinit_array"; want_address_of_output = true; break;
      case DT_INIT_ARRAY: name = ".init_array"; want_address_of_output = true; break;
      case DT_FINI_ARRAY: name = ".fini_array"; want_address_of_output = true; break;
      case DT_HASH: name = ".hash"; break;
      case DT_VOK_HASH: name = ".vok.hash"; break;
      case DT_STRTAB: name = ".dynstr"; break;
      case DT_SYMTAB: name = ".dynsym"; break;
      case DT_VERDEF: name = ".vok.version_d"; break;
      case DT_VERNEED: name = ".vok.version_r"; break;
      case DT_VERSYM: name = ".vok.version"; break;
      case DT_REL:
      case DT_RELSZ:
      case DT_RELA:
      case DT_RELASZ: {
        const uint32_t type = dyn.d_tag == DT_REL || dyn.d_tag == DT_RELSZ ? ZEM_SHT_REL : ZEM_SHT_RELA;
        const bool size = dyn.d_tag == DT_RELSZ || dyn.d_tag == DT_RELASZ;
        uint32_t address = 0;
        uint32_t total = 0;
        // Covers all loaded relocation sections of the type. One at 0x400 of size 0x40 and one at
        // 0x440 of size 0x18 give a start of 0x400 and a size of 0x58. An address of 0 counts as
        // none found yet.
        for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
          const zem_elf_section_extra *x = zem_elf_section_data(s);
          if (x == nullptr || x->header.sh_type != type || (x->header.sh_flags & ZEM_SHF_ALLOC) == 0)
            continue;
          total += x->header.sh_size;
          if (address == 0 || address > x->header.sh_addr) address = x->header.sh_addr;
        }
        // Some targets keep the PLT relocations out of DT_REL(A): their
        // section is taken off the size, and off the start when it leads.
        zem_section_record *plt = table->plt_reloc_section;
        if ((hooks->property_bits & kPropDynamicRelExcludesPlt) != 0 && plt != nullptr &&
            plt->output_section != nullptr) {
          const uint32_t plt_address = plt->output_section->address + plt->output_offset;
          total -= plt->size;
          // With nothing left besides the PLT relocations, the start is 0 as well, not the address
          // just past them.
          if (total == 0)
            address = 0;
          else if (address == plt_address)
            address += plt->size;
        }
        dyn.d_val = size ? total : address;
        break;
      }
      default:
        continue;
    }
    if (name != nullptr) {
      zem_section_record *out;
      if (want_address_of_output) {
        out = zem_find_section(output, name);
      } else {
        zem_section_record *in = dynamic_owner_section(table, name);
        out = in != nullptr ? in->output_section : nullptr;
        // For a section the linker made, the value is complete here; the array tags get theirs
        // below, once the section has passed the checks.
        if (out != nullptr) dyn.d_val = out->address + in->output_offset;
      }
      if (out == nullptr) {
        _zem_emit_message(zem_translate("could not find section %s"), name);
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
      }
      const zem_elf_section_extra *x = zem_elf_section_data(out);
      if (x != nullptr && x->header.sh_type == ZEM_SHT_NOTE) {
        _zem_emit_message(zem_translate("warning: section '%s' is being made into a note"), name);
        zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
        return false;
      }
      if (want_address_of_output) {
        if (want_size) {
          dyn.d_val = out->size;
          // An empty array only draws a warning, and its size of 0 is still written.
          if (out->size == 0)
            _zem_emit_message(zem_translate("warning: %s section has zero size"), name);
        } else {
          dyn.d_val = out->address;
        }
      }
    }
    layout->swap_dyn_out(output, &dyn, place);
  }
  return true;
}

// Reports a DT_TEXTREL found in .dynamic, as an error or as a warning. The warning is for PIE and
// shared output only, the error for any kind of output, and the error wins if both are asked for.
// The entry must already be in .dynamic when this runs, and the outcome reaches the caller only
// through the callback.
void elf_check_text_relocations(zem_file *output, zem_link_params *params) {
  const bool pic = params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
  if (!((params->warn_shared_textrel && pic) || params->text_relocs_are_errors)) return;
  zem_elf_link_table *table = zem_elf_table(params);
  zem_section_record *dynamic = table != nullptr ? dynamic_owner_section(table, ".dynamic") : nullptr;
  if (dynamic == nullptr || dynamic->contents == nullptr) return;
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  for (uint32_t i = 0; i < dynamic->size / layout->dyn_size; ++i) {
    zem_elf_dyn_record dyn{};
    layout->swap_dyn_in(output, dynamic->contents + uint64_t{i} * layout->dyn_size, &dyn);
    if (dyn.d_tag != DT_TEXTREL) continue;
    if (params->text_relocs_are_errors)
      params->callbacks->on_error_message(
          zem_translate("%P%X: read-only segment has dynamic relocations.\n"));
    else
      params->callbacks->on_error_message(
          zem_translate("%P: warning: creating a DT_TEXTREL in a shared object.\n"));
    // One report is enough, however many such entries follow.
    return;
  }
}
