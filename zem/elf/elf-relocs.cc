// ELF relocation tables: REL and RELA sections read into canonical
// relocations, canonical relocations written back as ELF entries, and the
// generic special function of relocation descriptions.
#include <cstdlib>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

// A missing table or a zero entry size counts as no entries, so the caller can add up REL and RELA
// without testing either. A partial last entry is not counted.
uint32_t entries_of(const zem_elf_section_header *h) {
  return h != nullptr && h->sh_entsize != 0 ? h->sh_size / h->sh_entsize : 0;
}

// Stands for "no symbol" in canonical relocations, whose slot can then be followed without a null
// test.
zem_symbol_record **absolute_symbol() { return zem_abs_section.symbol_slot; }

}  // namespace

// A section may have a REL table, a RELA table or both, and each one present must lie inside the
// file. A section without ELF data has nothing to check and passes.
bool zem_elf_reloc_tables_in_file(zem_file *handle, const zem_section_record *section) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra == nullptr) return true;
  for (const zem_elf_section_header *h : {extra->rel.header, extra->rela.header})
    if (h != nullptr && !zem_range_in_file(handle, h->sh_offset, h->sh_size)) {
      zem_set_error(ZEM_ERR_FILE_TRUNCATED);
      return false;
    }
  return true;
}

// Converts one table into out, which must have room for count records. All failures come before
// the first record is written, so on false out is untouched.
bool zem_elf32_load_reloc_section(zem_file *handle, zem_section_record *section,
                                  zem_elf_section_header *h, uint32_t count,
                                  zem_reloc_record *out, zem_symbol_record **symbols,
                                  bool dynamic) {
  if (count == 0) return true;
  // The table must lie within the file before it is allocated.
  if (!zem_range_in_file(handle, h->sh_offset, h->sh_size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  auto *buffer = static_cast<uint8_t *>(zem_heap_alloc(h->sh_size ? h->sh_size : 1));
  if (buffer == nullptr) return false;
  if (zem_set_position(handle, h->sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(buffer, h->sh_size, handle) != h->sh_size) {
    free(buffer);
    return false;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  const uint32_t entsize = h->sh_entsize;
  ZEM_ASSERT("zem/elf", entsize == layout->rela_size || entsize == layout->rel_size);
  // The kind is told by entry size and not by section type, so a caller may pass either kind of
  // table through the same parameter.
  const bool rela = entsize == layout->rela_size;
  // Indexes are checked against the table they refer to: the dynamic symbols or the ordinary ones.
  const uint32_t symbol_count = dynamic ? handle->dynamic_symbol_count : handle->symbol_count;
  // Linked files store addresses in r_offset, while canonical relocations are relative to their
  // section: 0x8010 in a section at 0x8000 becomes 0x10. Dynamic relocations keep the full
  // address, since they are not bound to the section that holds them.
  const bool relative =
      !dynamic && (handle->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) != 0;
  // The translator for the table's own kind is preferred, and the other is used when the backend
  // has only that one.
  zem_elf_reloc_to_howto to_howto =
      rela && hooks->rela_to_howto != nullptr
          ? hooks->rela_to_howto
          : (hooks->rel_to_howto != nullptr ? hooks->rel_to_howto : hooks->rela_to_howto);

  const uint32_t read_size = rela ? layout->rela_size : layout->rel_size;
  // Entries smaller than their record cannot be read without running past
  // the table: refused instead.
  if (entsize < read_size || uint64_t{count} * entsize > h->sh_size) {
    free(buffer);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf_reloc_record elf;
    const uint8_t *entry = buffer + uint64_t{i} * entsize;
    if (rela)
      layout->swap_rela_in(handle, entry, &elf);
    else
      layout->swap_reloc_in(handle, entry, &elf);
    zem_reloc_record &r = out[i];
    r.address = elf.r_offset - (relative ? section->address : 0);
    const uint32_t index = zem_elf_r_sym(elf.r_info);
    // Index 0 is ELF's null symbol, meaning that the relocation has none.
    if (index == 0) {
      r.symbol_slot = absolute_symbol();
    } else if (index > symbol_count || symbols == nullptr) {
      // A bad index is reported but does not fail the load; the entry falls back to the absolute
      // symbol so that the rest stays usable.
      _zem_emit_message(zem_translate("%s(%s): relocation %d has invalid symbol index %ld"),
                        handle->file_name, section->name, static_cast<int>(i),
                        static_cast<long>(index));
      r.symbol_slot = absolute_symbol();
    } else {
      // The canonical array leaves out ELF's null symbol, so index 1 is symbols[0]. That is also
      // why an index equal to symbol_count is valid above.
      r.symbol_slot = &symbols[index - 1];
    }
    r.addend = static_cast<uint32_t>(elf.r_addend);
    // Cleared first, so that a backend without a translator leaves a null description.
    r.howto = nullptr;
    if (to_howto != nullptr) to_howto(handle, &r, &elf);
  }
  free(buffer);
  return true;
}

// Loads a section's relocations once and keeps them in section->relocations; later calls return at
// once, whatever their other arguments. The pointer is stored only after both tables are
// converted, so a failed load leaves it null and can be tried again.
bool zem_elf32_load_relocs(zem_file *handle, zem_section_record *section,
                           zem_symbol_record **symbols, bool dynamic) {
  if (section->relocations != nullptr) return true;
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  zem_elf_section_header *rel = nullptr;
  zem_elf_section_header *rela = nullptr;
  uint32_t rel_count = 0;
  uint32_t rela_count = 0;
  if (!dynamic) {
    if (!(section->flags & ZEM_SEC_RELOC) || section->reloc_count == 0) return true;
    rel = extra->rel.header;
    rela = extra->rela.header;
    rel_count = entries_of(rel);
    rela_count = entries_of(rela);
    // The count kept in the section must match what the tables hold: 3 REL and 2 RELA entries
    // require 5. The array is sized from the tables, but other code goes by the section's count.
    if (section->reloc_count != rel_count + rela_count) return false;
    if (!zem_elf_reloc_tables_in_file(handle, section)) return false;
    ZEM_ASSERT("zem/elf", (rel != nullptr && rel->sh_offset == section->reloc_file_position) ||
                              (rela != nullptr && rela->sh_offset == section->reloc_file_position));
  } else {
    if (section->size == 0) return true;
    // A dynamic relocation section is itself the table, so its own header is used. It goes in as
    // rel even when it holds RELA entries, since the reader tells them apart by entry size.
    rel = &extra->header;
    rel_count = entries_of(rel);
  }
  const uint64_t total = uint64_t{rel_count} + rela_count;
  if (total == 0) return true;
  // The array belongs to the handle's pool, so the failure paths below do not free it.
  auto *array = static_cast<zem_reloc_record *>(
      zem_pool_zalloc_array(handle, total, sizeof(zem_reloc_record)));
  if (array == nullptr) return false;
  if (rel != nullptr &&
      !zem_elf32_load_reloc_section(handle, section, rel, rel_count, array, symbols, dynamic))
    return false;
  // RELA entries follow the REL ones in the same array; after 3 REL entries they start at index 3.
  if (rela != nullptr && !zem_elf32_load_reloc_section(handle, section, rela, rela_count,
                                                       array + rel_count, symbols, dynamic))
    return false;
  section->relocations = array;
  return true;
}

// Turns the output relocations of a section into the contents of its table, in memory only. Once
// *failed is set, further calls do nothing, so one flag can be carried across many sections and
// the first failure stops the work.
void zem_elf32_write_relocs(zem_file *output, zem_section_record *section, bool *failed) {
  if (*failed || !(section->flags & ZEM_SEC_RELOC) || section->reloc_count == 0 ||
      section->output_relocations == nullptr)
    return;
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  // One table is written for a section, the RELA one when it exists.
  zem_elf_section_header *h = extra->rela.header != nullptr ? extra->rela.header : extra->rel.header;
  if (h == nullptr) {
    *failed = true;
    return;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const uint32_t count = section->reloc_count;
  // The size is derived from the header's entry size, which must therefore be set before this
  // call; 5 entries of 12 bytes give 60.
  h->sh_size = count * h->sh_entsize;
  h->contents = static_cast<uint8_t *>(zem_pool_alloc(output, h->sh_size ? h->sh_size : 1));
  if (h->contents == nullptr) {
    *failed = true;
    return;
  }
  uint32_t entsize;
  void (*swap_out)(zem_file *, const zem_elf_reloc_record *, void *);
  if (h->sh_type == ZEM_SHT_RELA) {
    entsize = layout->rela_size;
    swap_out = layout->swap_rela_out;
  } else if (h->sh_type == ZEM_SHT_REL) {
    entsize = layout->rel_size;
    swap_out = layout->swap_reloc_out;
  } else {
    ZEM_ABORT("zem/elf", "zem_elf32_write_relocs");
  }
  // Reverses the loader's subtraction: in linked output r_offset is an address, in relocatable
  // output it stays relative to the section.
  const uint32_t address_offset =
      (output->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) ? section->address : 0;

  // Remembers the last symbol looked up, since neighbouring relocations often share one and the
  // lookup would be repeated for each.
  zem_symbol_record *previous = nullptr;
  long previous_index = 0;
  for (uint32_t i = 0; i < count; ++i) {
    zem_reloc_record *r = section->output_relocations[i];
    zem_symbol_record *symbol = *r->symbol_slot;
    long index;
    if (symbol == previous) {
      index = previous_index;
    } else if (zem_is_abs_section(symbol->section) && symbol->value == 0) {
      index = 0;
    } else {
      index = zem_elf_symbol_number_of(output, r->symbol_slot);
      // The message and the error code are already set by the lookup.
      if (index < 0) {
        *failed = true;
        return;
      }
      previous = symbol;
      previous_index = index;
    }
    // Must come before r_info is built, because it may replace the howto whose type is stored
    // there.
    if (symbol->owner != nullptr && symbol->owner->target != output->target &&
        !zem_elf_check_foreign_reloc(output, r)) {
      *failed = true;
      return;
    }
    zem_elf_reloc_record elf;
    elf.r_offset = r->address + address_offset;
    elf.r_info = zem_elf_r_info(static_cast<uint32_t>(index), r->howto->type);
    elf.r_addend = static_cast<int32_t>(r->addend);
    swap_out(output, &elf, h->contents + uint64_t{i} * entsize);
  }
}

// Gives a relocation against a symbol from another format a description that the output format
// knows, chosen by width and by whether it is relative to the place. The relocation changes only
// on success; symbols of the output's own format pass untouched.
bool zem_elf_check_foreign_reloc(zem_file *output, zem_reloc_record *r) {
  const zem_symbol_record *symbol = *r->symbol_slot;
  if (symbol->owner == nullptr || symbol->owner->target == output->target) return true;
  const zem_howto_record *old = r->howto;
  zem_reloc_code code = ZEM_RELOC_UNINITIALIZED;
  if (old->pc_relative) {
    switch (old->bitsize) {
      case 8: code = ZEM_RELOC_8_PCREL; break;
      case 12: code = ZEM_RELOC_12_PCREL; break;
      case 16: code = ZEM_RELOC_16_PCREL; break;
      case 24: code = ZEM_RELOC_24_PCREL; break;
      case 32: code = ZEM_RELOC_32_PCREL; break;
      case 64: code = ZEM_RELOC_64_PCREL; break;
      default: break;
    }
  } else {
    switch (old->bitsize) {
      case 8: code = ZEM_RELOC_8; break;
      case 14: code = ZEM_RELOC_14; break;
      case 16: code = ZEM_RELOC_16; break;
      case 26: code = ZEM_RELOC_26; break;
      case 32: code = ZEM_RELOC_32; break;
      case 64: code = ZEM_RELOC_64; break;
      default: break;
    }
  }
  // A width without a code and a code that the output format does not support end in the same
  // message.
  const zem_howto_record *replacement =
      code != ZEM_RELOC_UNINITIALIZED ? output->target->howto_for_code(output, code) : nullptr;
  if (replacement == nullptr) {
    _zem_emit_message(zem_translate("%B: unsupported relocation type %s"), output, old->name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  // The two descriptions may disagree on whether the place's own offset is subtracted when the
  // relocation is applied, and the addend makes up for it. At address 0x10 an addend of -4 becomes
  // 12 when only the new one subtracts it.
  if (old->pc_relative && old->pcrel_offset != replacement->pcrel_offset)
    r->addend = replacement->pcrel_offset ? r->addend + r->address : r->addend - r->address;
  r->howto = replacement;
  return true;
}

zem_reloc_status zem_elf_generic_reloc_special(zem_file *, zem_reloc_record *reloc,
                                               zem_symbol_record *symbol, void *,
                                               zem_section_record *input_section,
                                               zem_file *output, const char **) {
  // In relocatable output, a relocation against an ordinary symbol only has to move with its
  // section. Section symbols, and in-place addends other than 0, need more work and are left to
  // the caller through RELOC_CONTINUE, as is a final link, where output is null.
  if (output != nullptr && !(symbol->flags & ZEM_SYM_SECTION) &&
      (!reloc->howto->partial_inplace || reloc->addend == 0)) {
    reloc->address += input_section->output_offset;
    return RELOC_OK;
  }
  return RELOC_CONTINUE;
}

// For backends that have no translation: reaching it is an internal error, not a problem of the
// input.
bool _zem_elf_no_info_to_howto(zem_file *, zem_reloc_record *, zem_elf_reloc_record *) {
  ZEM_ABORT("zem/elf", "_zem_elf_no_info_to_howto");
}

// The output symbol number is kept as an integer in the user_data pointer, so null means that no
// number has been assigned. Returns -1 with an error set when none can be found.
long zem_elf_symbol_number_of(zem_file *handle, zem_symbol_record **slot) {
  zem_symbol_record *symbol = *slot;
  // A section symbol may be another record than the one numbered for the output. In that case the
  // number is taken from the output's symbol for the same section and stored in this record, so
  // the next call finds it directly.
  if (symbol->user_data == nullptr && (symbol->flags & ZEM_SYM_SECTION) &&
      symbol->section != nullptr) {
    zem_section_record *section = symbol->section;
    // A section of an input file stands for the output section it was placed in, which may be
    // null.
    if (section->owner != handle) section = section->output_section;
    const zem_elf_output_data *out = zem_elf_data(handle)->output;
    // The index is used in section_symbols only when the section belongs to this handle, and is
    // checked against the table's length first, because sections may exist that the table does not
    // cover.
    if (section != nullptr && section->owner == handle && out != nullptr &&
        out->section_symbols != nullptr &&
        static_cast<int64_t>(section->index) < out->section_symbol_count &&
        out->section_symbols[section->index] != nullptr)
      symbol->user_data = out->section_symbols[section->index]->user_data;
  }
  if (symbol->user_data == nullptr) {
    _zem_emit_message(zem_translate("%B: symbol `%s' required but not present"), handle,
                      symbol->name);
    zem_set_error(ZEM_ERR_NO_SYMBOLS);
    return -1;
  }
  return static_cast<long>(reinterpret_cast<uintptr_t>(symbol->user_data));
}
