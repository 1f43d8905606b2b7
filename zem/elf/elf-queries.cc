// Small generic ELF routines behind format-record slots and hook words:
// architecture setting, release of private data, synthetic PLT symbols, the
// OS/ABI fix-up of an output header, offsets in edited sections, the two
// symbol-name hashes of dynamic linking and program-header queries.
#include <cstdio>
#include <cstring>

#include "support/tentative_work.h"
#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/core/stabs.h"
#include "zem/core/symbols.h"
#include "zem/elf/elf-services.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf.h"

// Only two known and different architectures clash; an unknown one on either side is let through.
// A refusal leaves the handle as it was.
bool zem_elf_set_architecture(zem_file *handle, zem_arch_family architecture, uint32_t machine) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (architecture != ZEM_ARCH_UNKNOWN && architecture != hooks->arch &&
      hooks->arch != ZEM_ARCH_UNKNOWN)
    return false;
  return _zem_generic_set_arch_and_machine(handle, architecture, machine);
}

// The ELF parts go first, because they are reached through the format data of the handle that the
// archive teardown then receives. The teardown runs for other kinds of handle too, and its result
// is the one returned.
bool zem_elf_release_private_data(zem_file *handle) {
  if (handle->kind == ZEM_KIND_OBJECT && handle->format_data != nullptr) {
    zem_elf_output_data *out = zem_elf_data(handle)->output;
    if (out != nullptr && out->section_names != nullptr) {
      zem_elf_strtab_destroy(out->section_names);
      // Cleared so that a second call does not destroy the table again.
      out->section_names = nullptr;
    }
    if (zem_elf_upper.release_debug_state != nullptr) zem_elf_upper.release_debug_state(handle);
  }
  return _zem_archive_teardown(handle);
}

// Makes a "name@plt" symbol for each PLT entry that has a relocation. Returns the number made, 0
// when the object offers nothing to work from, or -1 on failure. Records and names share one heap
// block, so freeing *out releases both. A result of 0 can still come with a block in *out, when
// the backend gives no address for any relocation.
int64_t zem_elf_make_plt_symbols(zem_file *handle, int64_t, zem_symbol_record **, int64_t
                                     dynamic_count, zem_symbol_record **dynamic_symbols,
                                 zem_symbol_record **out) {
  *out = nullptr;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (!(handle->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) || dynamic_count <= 0 ||
      hooks->plt_entry_address == nullptr)
    return 0;
  // A section name set by the backend comes first; otherwise the property bit chooses between the
  // RELA and REL defaults.
  const char *reloc_name = hooks->plt_reloc_section_name != nullptr
                               ? hooks->plt_reloc_section_name
                               : ((hooks->property_bits & ZEM_ELF_PROP_RELA_PLT) ? ".rela.plt"
                                                                                : ".rel.plt");
  zem_section_record *relocs = zem_find_section(handle, reloc_name);
  if (relocs == nullptr) return 0;
  const zem_elf_section_header &h = zem_elf_section_data(relocs)->header;
  // The table must refer to the dynamic symbol table, because its indexes are resolved against
  // dynamic_symbols below. The entry size is a divisor further on and so may not be 0.
  if (h.sh_link != zem_elf_data(handle)->dynsym_index ||
      (h.sh_type != ZEM_SHT_REL && h.sh_type != ZEM_SHT_RELA) || h.sh_entsize == 0)
    return 0;
  zem_section_record *plt = zem_find_section(handle, ".plt");
  if (plt == nullptr) return 0;
  if (!zem_elf32_load_relocs(handle, relocs, dynamic_symbols, true)) return -1;

  const uint32_t count = relocs->size / h.sh_entsize;
  uint64_t names = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const zem_reloc_record &r = relocs->relocations[i];
    // Room for the longest form: the name, "+0x", 8 digits, "@plt" and the null byte, 16 bytes
    // beyond the name. For "puts" with addend 0x10 that reserves 20 bytes, of which
    // "puts+0x10@plt" uses 14.
    names += strlen((*r.symbol_slot)->name) + sizeof("+0x") - 1 + 8 + sizeof("@plt");
  }
  const uint64_t records = uint64_t{count} * sizeof(zem_symbol_record);
  auto *block = static_cast<uint8_t *>(zem_heap_alloc(static_cast<int64_t>(records + names + 1)));
  if (block == nullptr) return -1;
  auto *symbols = reinterpret_cast<zem_symbol_record *>(block);
  char *text = reinterpret_cast<char *>(block + records);
  *out = symbols;
  int64_t made = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const zem_reloc_record &r = relocs->relocations[i];
    const uint32_t address = hooks->plt_entry_address(i, plt, &r);
    // The backend has no PLT entry for this relocation. made does not advance, so the array stays
    // dense and the space reserved for it is left over at the end.
    if (address == static_cast<uint32_t>(-1)) continue;
    zem_symbol_record &s = symbols[made++];
    // Starts as a copy of the dynamic symbol, then gets its own section, value and name. The
    // original stays unchanged.
    s = **r.symbol_slot;
    if (!(s.flags & ZEM_SYM_LOCAL)) s.flags |= ZEM_SYM_GLOBAL;
    s.flags |= ZEM_SYM_SYNTHETIC;
    s.section = plt;
    // Symbol values are relative to their section, while the backend gives an absolute address.
    s.value = address - plt->address;
    s.user_data = nullptr;
    const int written = r.addend != 0
                            ? sprintf(text, "%s+0x%x@plt", (*r.symbol_slot)->name, r.addend)
                            : sprintf(text, "%s@plt", (*r.symbol_slot)->name);
    s.name = text;
    // Steps over the null byte, which sprintf does not count.
    text += written + 1;
  }
  return made;
}

void zem_elf_set_osabi(zem_file *output, zem_link_params *) {
  zem_elf_file_data *data = zem_elf_data(output);
  // A nonzero value from the backend wins. Only when it is 0 and the object has recorded
  // osabi_symbols is 3 stored instead.
  const uint32_t os_abi = zem_elf_hooks_of(output)->os_abi;
  data->file_header.e_ident[ZEM_EI_OSABI] =
      static_cast<uint8_t>(os_abi == 0 && data->osabi_symbols != 0 ? 3 : os_abi);
}

namespace {

// May point *section at another section, the one that now holds the merged copy, and the returned
// offset is relative to that one.
uint32_t merged_offset(zem_file *handle, zem_section_record **section, uint32_t offset) {
  auto *record = static_cast<zem_merge_section *>(zem_elf_section_data(*section)->edit_info);
  return _zem_merged_section_offset(handle, section, record, offset);
}

}  // namespace

// Rewrites the addend so that the unchanged relocation value plus the addend gives the final
// address of the merged copy. With relocation 0x1000, merged offset 0x20, output section at 0x8000
// and output offset 0x100, the addend becomes 0x7120 and the sum 0x8120.
uint32_t zem_elf_merged_local_reloc_value(zem_file *output, uint32_t relocation,
                                          const zem_elf_raw_symbol *symbol,
                                          zem_section_record **section, zem_elf_reloc_record *rel) {
  zem_section_record *s = *section;
  zem_section_record *moved = s;
  // Symbol value and addend are looked up as one offset, since the addend can select a different
  // merged entry than the symbol's own. The lookup works on a copy of the pointer so that s still
  // names the original section below.
  const uint32_t addend =
      merged_offset(output, &moved, symbol->st_value + static_cast<uint32_t>(rel->r_addend));
  // The twin is remembered for the rewrite of relocations kept in the
  // output, which never runs beside relocation done ahead on other threads.
  if (moved != s && (s->flags & ZEM_SEC_EXCLUDE) && !working_tentatively()) s->kept_section = moved;
  *section = moved;
  rel->r_addend = static_cast<int32_t>(addend - relocation + moved->output_section->address +
                                       moved->output_offset);
  return relocation;
}

// Leaves the addend to the caller, unlike the function above. The result is an offset in *section
// as it stands after the call, so the section must be read again afterwards.
uint32_t zem_elf_local_sym_merged_value(zem_file *handle, const zem_elf_raw_symbol *symbol,
                                        zem_section_record **section, uint32_t addend) {
  if ((*section)->info_type == ZEM_INFO_MERGED)
    return merged_offset(handle, section, symbol->st_value + addend);
  return symbol->st_value + addend;
}

// Gives the place in the edited section of a byte at an offset in the input, or -1 for a dropped
// stab entry. In a reverse-copied section of 16 bytes, the word at 0 maps to 12 and the one at 12
// to 0.
uint32_t zem_elf_map_section_offset(zem_file *output, zem_link_params *params, zem_section_record *section,
                                    uint32_t offset) {
  constexpr unsigned kStabs = 1;
  constexpr unsigned kEhFrame = 3;
  if (section->info_type == kStabs) {
    const auto *info = static_cast<const zem_stab_section_info *>(
        zem_elf_section_data(section)->edit_info);
    if (info == nullptr) return offset;
    // Bytes past the original end move by the change in size: with 120 bytes before, 96 now and
    // offset 130, the result is 106.
    if (section->size_before_relax != 0 && offset >= section->size_before_relax)
      return offset - section->size_before_relax + section->size;
    if (info->skips == nullptr) return offset;
    const uint32_t entry = offset / ZEM_STAB_SIZE;
    if (entry >= info->count) return offset;
    if (info->string_index[entry] == ZEM_STAB_DROPPED) return static_cast<uint32_t>(-1);
    // skips holds, for each entry, the number of bytes removed ahead of it.
    return offset - info->skips[entry];
  }
  if (section->info_type == kEhFrame && zem_elf_upper.eh_frame_section_offset != nullptr)
    return static_cast<uint32_t>(
        zem_elf_upper.eh_frame_section_offset(output, params, section, offset));
  // Reverse-copied tables are mapped from the end.
  if (section->flags & ZEM_SEC_REVERSE_COPY) return section->size - offset - 4;
  return offset;
}

// The System V hash: each byte is added after a shift by 4, and the top four bits are folded back
// in and cleared, so the result stays below 2^28. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
uint32_t zem_elf_sysv_hash(const char *name) {
  uint32_t h = 0;
  // Bytes are read as unsigned; with a signed char, names with bytes above 0x7f would hash
  // differently from what the dynamic loader computes.
  for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h ^= g;
    }
  }
  return h;
}

// The hash of GNU hash tables, wrapping at 32 bits: the empty name gives 5381 and "a" gives 5381 *
// 33 + 97 = 177670.
uint32_t zem_elf_djb_hash(const char *name) {
  uint32_t h = 5381;
  for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
    h = h * 33 + *p;
  return h;
}

int64_t zem_elf_program_headers_size(zem_file *handle) {
  if (handle->target->flavour != ZEM_FLAVOUR_ELF || handle->format_data == nullptr) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return -1;
  }
  // A 32-bit program header takes 32 bytes, so 9 of them give 288.
  return int64_t{zem_elf_data(handle)->file_header.e_phnum} * 32;
}

// The buffer must have room for e_phnum records. The count is returned even when no headers are
// held in memory, and the buffer is then left untouched.
int64_t zem_elf_copy_program_headers(zem_file *handle, zem_elf_program_header *buffer) {
  if (handle->target->flavour != ZEM_FLAVOUR_ELF || handle->format_data == nullptr) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return -1;
  }
  const zem_elf_file_data *data = zem_elf_data(handle);
  const uint32_t count = data->file_header.e_phnum;
  if (count != 0 && data->program_headers != nullptr)
    memcpy(buffer, data->program_headers, count * sizeof(zem_elf_program_header));
  return count;
}

int zem_elf_constant_zero() { return 0; }
