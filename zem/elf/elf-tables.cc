// The table slots of the ELF records: symbol tables, section relocations and
// dynamic relocations handed out as pointer arrays. Array sizes are counted
// in native pointers.
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"

namespace {

constexpr int64_t kPointer = sizeof(void *);

int64_t pointer_array_size(const zem_file *handle, const zem_elf_section_header &table) {
  // The count comes from the table's byte size: 240 bytes of 24-byte symbols give 10 pointers, 80
  // bytes where a pointer takes 8. An empty table still gets one slot, enough for a terminating
  // null.
  const uint32_t n = table.sh_size / zem_elf_layout_of(handle)->sym_size;
  return n > 0 ? kPointer * n : kPointer;
}

// The dynamic tables can be asked for only of a file with dynamic symbols.
bool has_dynamic_symbols(const zem_elf_file_data *data) {
  // Section index 0 is reserved in ELF, so it serves here as the mark for no dynamic symbol table.
  if (data->dynsym_index != 0) return true;
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}

// Selects relocation sections tied to the dynamic symbol table. The size and read functions below
// share this test, so they agree on the sections, and the entry size check keeps both from
// dividing by zero.
bool is_dynamic_reloc_section(const zem_elf_file_data *data, const zem_section_record *s) {
  const zem_elf_section_header &h = zem_elf_section_data(s)->header;
  return (h.sh_type == ZEM_SHT_REL || h.sh_type == ZEM_SHT_RELA) &&
         h.sh_link == data->dynsym_index && h.sh_entsize != 0;
}

}  // namespace

int64_t zem_elf_symbol_table_size(zem_file *handle) {
  return pointer_array_size(handle, zem_elf_data(handle)->symtab_header);
}

int64_t zem_elf_dynamic_symbol_table_size(zem_file *handle) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  if (!has_dynamic_symbols(data)) return -1;
  return pointer_array_size(handle, data->dynsym_header);
}

int64_t zem_elf_read_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  const int64_t count = zem_elf_layout_of(handle)->load_symbol_table(handle, symbols, false);
  // A negative count signals failure and must not replace the stored one.
  if (count >= 0) handle->symbol_count = static_cast<uint32_t>(count);
  return count;
}

int64_t zem_elf_read_dynamic_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  const int64_t count = zem_elf_layout_of(handle)->load_symbol_table(handle, symbols, true);
  if (count >= 0) handle->dynamic_symbol_count = static_cast<uint32_t>(count);
  return count;
}

int64_t zem_elf_section_relocs_size(zem_file *handle, zem_section_record *section) {
  // The count comes from the tables' sizes: no array is sized from tables
  // the file does not hold.
  if (!zem_elf_reloc_tables_in_file(handle, section)) return -1;
  // One slot more than the relocations, for the null that `zem_elf_read_section_relocs` puts last.
  return kPointer * (int64_t{section->reloc_count} + 1);
}

int64_t zem_elf_read_section_relocs(zem_file *handle, zem_section_record *section,
                                    zem_reloc_record **relocations, zem_symbol_record **symbols) {
  // The caller's array must have the size reported by `zem_elf_section_relocs_size`. The pointers
  // it receives lead into the section's own relocation array, so they are valid only as long as
  // that is.
  if (!zem_elf_layout_of(handle)->load_reloc_table(handle, section, symbols, false)) return -1;
  uint32_t count = 0;
  if (section->relocations != nullptr)
    for (; count < section->reloc_count; ++count) relocations[count] = &section->relocations[count];
  relocations[count] = nullptr;
  return count;
}

int64_t zem_elf_dynamic_relocs_size(zem_file *handle) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  if (!has_dynamic_symbols(data)) return -1;
  // Starts with the terminator's slot. Two sections of 72 and 48 bytes with 24-byte entries then
  // add 3 and 2, six pointers in all.
  int64_t size = kPointer;
  for (const zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    if (is_dynamic_reloc_section(data, s))
      size += kPointer * (s->size / zem_elf_section_data(s)->header.sh_entsize);
  return size;
}

int64_t zem_elf_read_dynamic_relocs(zem_file *handle, zem_reloc_record **relocations,
                                    zem_symbol_record **symbols) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  if (!has_dynamic_symbols(data)) return -1;
  int64_t total = 0;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(data, s)) continue;
    // A failure in one section fails the whole call. The array may then be partly filled and has
    // no terminating null.
    if (!zem_elf_layout_of(handle)->load_reloc_table(handle, s, symbols, true)) return -1;
    // The same division as in `zem_elf_dynamic_relocs_size`, so the entries fit an array of that
    // size.
    const uint32_t count = s->size / zem_elf_section_data(s)->header.sh_entsize;
    for (uint32_t i = 0; i < count && s->relocations != nullptr; ++i)
      relocations[total++] = &s->relocations[i];
  }
  relocations[total] = nullptr;
  return total;
}
