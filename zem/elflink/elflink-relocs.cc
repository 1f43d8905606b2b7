// Reading the relocations of an input section into one array (REL entries
// first, then RELA), with every symbol index checked, and the relocation
// walk that pairs such an array with the input's symbols.
#include <cstdint>
#include <cstdlib>

#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/reusable_buffer.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-prefetch-plan.h"
#include "zem/elflink/elflink.h"

namespace {

// Whole entries in the table: 96 bytes of 12-byte entries give 8. A missing header or a zero entry
// size counts as 0, so an absent table adds nothing to a total and nothing divides by zero.
uint32_t entries_of(const zem_elf_section_header *header) {
  return header != nullptr && header->sh_entsize != 0 ? header->sh_size / header->sh_entsize : 0;
}

uint32_t bytes_of(const zem_elf_section_header *header) {
  return header != nullptr ? header->sh_size : 0;
}

// The tables as they stand in the file are needed only while they are
// converted, so each thread reads them all into one buffer of its own.
thread_local reusable_buffer file_tables;
// The converted arrays of sections that are looked at once and let go.
thread_local reusable_buffer passing_arrays;

}  // namespace

// `external` must hold `sh_size` bytes, and `memory` must hold the records converted from them.
// The symbol check runs after the conversion, so `memory` may already be filled when this returns
// false.
bool elf_read_relocs_of_header(zem_file *file, zem_section_record *section,
                               const zem_elf_section_header *header, void *external,
                               zem_elf_reloc_record *memory) {
  if (zem_set_position(file, header->sh_offset, SEEK_SET) != 0) return false;
  if (zem_read_bytes(external, header->sh_size, file) != static_cast<int64_t>(header->sh_size))
    return false;
  const zem_elf_class_layout *layout = zem_elf_layout_of(file);
  const uint32_t entry_size = header->sh_entsize;
  // This test must come before the division below, which a zero entry size would break.
  if (entry_size != layout->rel_size && entry_size != layout->rela_size) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  const uint32_t symbol_count = elf_input_symbol_count(file);
  const uint32_t count = header->sh_size / entry_size;
  // The conversion also returns the highest symbol index it met, so a good table needs one
  // comparison: with 10 symbols, 9 passes and 10 leads into the loop.
  const uint32_t highest = layout->swap_reloc_table_in(file, external, entry_size, count, memory);
  // Index 0 (no symbol) is valid in every input, with or without symbols;
  // the entries are looked at one by one only to name the first bad one.
  if (highest < symbol_count || highest == 0) return true;
  for (uint32_t i = 0; i < count; ++i) {
    const zem_elf_reloc_record &r = memory[i];
    const uint32_t index = zem_elf_r_sym(r.r_info);
    if (index == 0 || index < symbol_count) continue;
    // Without symbols there is no limit worth printing, so this case gets its own message.
    if (symbol_count == 0) {
      _zem_emit_message(zem_translate("%B: non-zero symbol index (0x%lx) for offset 0x%lx in "
                                      "section `%A' when the object file has no symbol table"),
                        file, section, static_cast<unsigned long>(index),
                        static_cast<unsigned long>(r.r_offset));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    _zem_emit_message(zem_translate("%B: bad reloc symbol index (0x%lx >= 0x%lx) for offset "
                                    "0x%lx in section `%A'"),
                      file, section, static_cast<unsigned long>(index),
                      static_cast<unsigned long>(symbol_count),
                      static_cast<unsigned long>(r.r_offset));
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

namespace {

// With array_room, the converted array goes there instead of into a block
// of its own.
zem_elf_reloc_record *load_relocs(zem_file *file, zem_section_record *section, void *external,
                                  zem_elf_reloc_record *memory, bool keep,
                                  reusable_buffer *array_room) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  // An array already kept for the section wins over the caller's wishes: `external`, `memory` and
  // `keep` are then ignored. Callers must use the returned pointer, not the `memory` they passed.
  if (extra != nullptr && extra->relocs != nullptr) return extra->relocs;
  // No error is set here, and failures return null too, so a caller must look at `reloc_count`
  // first to tell "none" from "failed".
  if (section->reloc_count == 0 || extra == nullptr) return nullptr;
  const zem_elf_section_header *rel = extra->rel.header;
  const zem_elf_section_header *rela = extra->rela.header;
  const uint32_t rel_entries = entries_of(rel);
  const uint32_t total = rel_entries + entries_of(rela);
  // A section whose headers disagree with its count would be read past the
  // array: refuse it.
  if (total != section->reloc_count) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // Nothing is sized from tables that run past the end of the file.
  if (!zem_elf_reloc_tables_in_file(file, section)) return nullptr;
  const zem_elf_class_layout *layout = zem_elf_layout_of(file);
  zem_elf_reloc_record *allocated = nullptr;
  if (memory == nullptr) {
    const uint64_t bytes = elf_reloc_array_bytes(file, section);
    void *block = array_room != nullptr ? array_room->room(bytes)
                  : keep                ? zem_pool_alloc(file, bytes)
                                        : zem_heap_alloc(bytes);
    if (block == nullptr) return nullptr;
    memory = static_cast<zem_elf_reloc_record *>(block);
    // Only a block obtained here for this call is noted for the failure path. The thread's buffer
    // and memory passed in by the caller stay with their owners.
    if (array_room == nullptr) allocated = memory;
  }
  if (external == nullptr) {
    // The sum is taken in 64 bits because two 32-bit sizes could wrap: 0x80000000 twice would come
    // out as 0.
    external = file_tables.room(uint64_t{bytes_of(rel)} + bytes_of(rela));
    if (external == nullptr) goto fail;
  }
  if (rel != nullptr && !elf_read_relocs_of_header(file, section, rel, external, memory)) goto fail;
  // RELA records follow the REL ones: after 3 REL entries at one record each, they start at
  // `memory[3]`. This read overwrites the REL bytes in `external`, which is fine only because
  // those are converted by now.
  if (rela != nullptr &&
      !elf_read_relocs_of_header(file, section, rela, external,
                                 memory + uint64_t{rel_entries} * layout->relocs_per_external))
    goto fail;
  // The array is kept only once both tables have passed, so a failed load never leaves the section
  // pointing at a released block. Memory passed in together with `keep` must live as long as the
  // section uses it.
  if (keep) extra->relocs = memory;
  return memory;

fail:
  if (allocated != nullptr) {
    if (keep)
      zem_pool_release(file, allocated);
    else
      free(allocated);
  }
  return nullptr;
}

}  // namespace

zem_elf_reloc_record *_zem_elf_load_section_relocs(zem_file *file, zem_section_record *section,
                                                   void *external, zem_elf_reloc_record *memory,
                                                   bool keep) {
  return load_relocs(file, section, external, memory, keep, nullptr);
}

// Unless the section already keeps its array, the result lies in this thread's shared buffer. Use
// it before the next peek on the same thread, and don't pass it to
// `zem_elf_release_section_relocs`, which would call `free` on it.
zem_elf_reloc_record *elf_peek_section_relocs(zem_file *file, zem_section_record *section) {
  return load_relocs(file, section, nullptr, nullptr, false, &passing_arrays);
}

// Answers from the file's digest, without reading the tables, whether they meet the conditions
// that loading checks. False means only "not known": it is also the answer when there is no digest
// or the array is already loaded.
bool elf_relocs_checked_ahead(zem_file *file, const zem_section_record *section) {
  const auto *digest = zem_elf32_digest_of(file);
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (digest == nullptr || extra == nullptr || extra->relocs != nullptr) return false;
  const zem_elf32_checked_relocs &checked = digest->relocs;
  const zem_elf_file_data *data = zem_elf_data(file);
  // Symbol indexes taken in the wrong byte order would be meaningless. The value 2 in this
  // identification byte marks a big-endian ELF file.
  if (checked.big_endian != (data->file_header.e_ident[ZEM_EI_DATA] == 2)) return false;
  const zem_elf_section_header *rel = extra->rel.header;
  const zem_elf_section_header *rela = extra->rela.header;
  if (entries_of(rel) + entries_of(rela) != section->reloc_count) return false;
  const zem_elf_class_layout *layout = zem_elf_layout_of(file);
  const uint32_t symbol_count = elf_input_symbol_count(file);
  for (const zem_elf_section_header *h : {rel, rela}) {
    if (h == nullptr) continue;
    // The lookup takes a 32-bit offset. Without the upper limit, 0x100000040 would be cut to 0x40
    // and could match another table.
    if (!zem_range_in_file(file, h->sh_offset, h->sh_size) || h->sh_offset > UINT32_MAX ||
        (h->sh_entsize != layout->rel_size && h->sh_entsize != layout->rela_size))
      return false;
    const zem_elf32_checked_relocs::table *t =
        checked.find(static_cast<uint32_t>(h->sh_offset), h->sh_size, h->sh_entsize);
    if (t == nullptr || (t->highest_symbol >= symbol_count && t->highest_symbol != 0)) return false;
  }
  return true;
}

// Frees an array only if it isn't the one the section keeps, so callers can hand back a load's
// result without knowing whether it was kept.
void zem_elf_release_section_relocs(zem_section_record *section, zem_elf_reloc_record *relocs) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (relocs != nullptr && (extra == nullptr || extra->relocs != relocs)) free(relocs);
}

// Sets up the symbol side of a walk; the relocations are loaded separately, so one opened walk can
// serve several sections of the same input.
bool elf_open_reloc_walk(zem_elf_reloc_walk *walk, zem_link_params *params, zem_file *input) {
  zem_elf_file_data *data = zem_elf_data(input);
  zem_elf_section_header &symtab = data->symtab_header;
  *walk = zem_elf_reloc_walk{};
  walk->input = input;
  walk->symbol_links = data->symbol_links;
  walk->unsorted = data->bad_symtab;
  // In 32-bit ELF the symbol index lies above the low 8 bits of `r_info`: 0x1502 means symbol
  // 0x15, type 2.
  walk->symbol_shift = 8;
  // In an unsorted table locals and globals are mixed, so all of it is read as local symbols (320
  // bytes make 20 of 16 bytes) and the links are indexed from 0. Otherwise `sh_info` is the index
  // of the first global and divides the two.
  if (walk->unsorted) {
    walk->local_count = symtab.sh_size / 16;
    walk->first_global = 0;
  } else {
    walk->local_count = symtab.sh_info;
    walk->first_global = symtab.sh_info;
  }
  walk->local_symbols = reinterpret_cast<zem_elf_raw_symbol *>(symtab.contents);
  if (walk->local_symbols == nullptr && walk->local_count != 0) {
    walk->local_symbols =
        zem_elf_get_elf_syms(input, &symtab, walk->local_count, 0, nullptr, nullptr, nullptr);
    if (walk->local_symbols == nullptr) {
      params->callbacks->on_error_message(zem_translate("%P%X: can not read symbols: %E\n"));
      return false;
    }
    // Storing the symbols in the header passes them to the input: later walks reuse them, and
    // `release_walk_symbols` then leaves them alone.
    if (params->keep_memory) symtab.contents = reinterpret_cast<uint8_t *>(walk->local_symbols);
  }
  return true;
}

// A section without relocations succeeds with null pointers, an empty walk; false means the load
// failed.
bool elf_load_walk_relocs(zem_elf_reloc_walk *walk, zem_link_params *params, zem_file *input,
                          zem_section_record *section) {
  walk->relocs = walk->current = walk->end = nullptr;
  if ((section->flags & ZEM_SEC_RELOC) == 0 || section->reloc_count == 0) return true;
  zem_elf_reloc_record *relocs =
      _zem_elf_load_section_relocs(input, section, nullptr, nullptr, params->keep_memory);
  if (relocs == nullptr) return false;
  walk->relocs = walk->current = relocs;
  // `reloc_count` counts entries in the file, and one entry may become several records, so the end
  // must be scaled.
  walk->end = relocs + uint64_t{section->reloc_count} * zem_elf_layout_of(input)->relocs_per_external;
  return true;
}

namespace {
// The walk owns its symbols only when they differ from the header's contents. Clearing the pointer
// makes a second call harmless.
void release_walk_symbols(zem_elf_reloc_walk *walk) {
  const zem_elf_section_header &symtab = zem_elf_data(walk->input)->symtab_header;
  if (walk->local_symbols != nullptr &&
      reinterpret_cast<uint8_t *>(walk->local_symbols) != symtab.contents)
    free(walk->local_symbols);
  walk->local_symbols = nullptr;
}
}  // namespace

// When the relocations fail to load, the symbols are released here, so the caller closes only a
// walk that opened successfully.
bool elf_open_reloc_walk_for_section(zem_elf_reloc_walk *walk, zem_link_params *params,
                                     zem_section_record *section) {
  if (!elf_open_reloc_walk(walk, params, section->owner)) return false;
  if (elf_load_walk_relocs(walk, params, section->owner, section)) return true;
  release_walk_symbols(walk);
  return false;
}

// `section` must be the one the walk was opened for, since its kept array is what decides whether
// the relocations are freed.
void elf_close_reloc_walk_for_section(zem_elf_reloc_walk *walk, zem_section_record *section) {
  zem_elf_release_section_relocs(section, walk->relocs);
  walk->relocs = walk->current = walk->end = nullptr;
  release_walk_symbols(walk);
}

// `discard_test` affects only local symbols: without it, a local's section is returned whether
// discarded or not. A global's section is returned only when it is discarded, so null can also
// mean that the symbol's section stays.
zem_section_record *_zem_elf_discarded_section_of_symbol(zem_elf_reloc_walk *walk,
                                                         uint32_t symbol_index,
                                                         bool discard_test) {
  zem_section_record *section = nullptr;
  // The index alone isn't enough: in an unsorted table the local range covers globals too, and the
  // binding sends those to the other branch.
  if (symbol_index < walk->local_count && walk->local_symbols != nullptr &&
      zem_elf_st_bind(walk->local_symbols[symbol_index].st_info) == ZEM_STB_LOCAL) {
    section = zem_elf_section_at_index(walk->input, walk->local_symbols[symbol_index].st_shndx);
    if (section == nullptr || !discard_test) return section;
  } else {
    if (walk->symbol_links == nullptr || symbol_index < walk->first_global) return nullptr;
    // The links start at the first global: with `first_global` 20, symbol 25 is link 5.
    zem_link_hash_entry *entry = walk->symbol_links[symbol_index - walk->first_global];
    if (entry == nullptr) return nullptr;
    zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
    if (!zem_link_is_defined(&h->root)) return nullptr;
    section = h->root.def_section;
  }
  return zem_elf_section_is_discarded(section) ? section : nullptr;
}
