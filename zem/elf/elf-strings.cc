// Strings of an input's ELF string tables: section names and symbol names.
// A table is loaded once and kept with its header: where the input is read
// from a mapping of its file, the table is used where it lies, else it is
// read into the handle's pool. A table whose read failed is marked empty so
// that it is never read again.
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-known-copies.h"
#include "zem/elf/elf.h"

namespace {

// Loads a string table's bytes (with a NUL after them) into its header.
uint8_t *load_string_table(zem_file *handle, zem_elf_section_header *h) {
  if (h->sh_size == 0 || h->sh_size == 0xffffffffu) return nullptr;
  // A table reaching past the end of the file is never allocated.
  if (!zem_range_in_file(handle, h->sh_offset, h->sh_size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    h->sh_size = 0;
    return nullptr;
  }
  if (zem_set_position(handle, h->sh_offset, SEEK_SET) != 0) return nullptr;
  // Only a table that ends in a NUL: each of its strings then ends inside
  // it, as the NUL put after a copy makes sure. The position is left where
  // reading the table would leave it.
  const uint8_t *mapped = zem_mapped_bytes(handle, h->sh_offset, h->sh_size);
  if (mapped != nullptr && mapped[h->sh_size - 1] == 0 &&
      zem_set_position(handle, h->sh_offset + h->sh_size, SEEK_SET) == 0) {
    h->contents = const_cast<uint8_t *>(mapped);
    return h->contents;
  }
  auto *bytes = static_cast<uint8_t *>(zem_pool_alloc(handle, uint64_t{h->sh_size} + 1));
  if (bytes == nullptr) return nullptr;
  if (zem_read_bytes(bytes, h->sh_size, handle) != h->sh_size) {
    if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    zem_pool_release(handle, bytes);
    h->sh_size = 0;
    return nullptr;
  }
  bytes[h->sh_size] = 0;
  h->contents = bytes;
  return bytes;
}

}  // namespace

const char *zem_elf_string_or_empty(zem_file *handle, uint32_t section_index, uint32_t offset) {
  if (offset == 0) return "";
  zem_elf_file_data *data = zem_elf_data(handle);
  if (data == nullptr || data->section_headers == nullptr || section_index >= data->section_count)
    return nullptr;
  zem_elf_section_header *h = data->section_headers[section_index];
  // Checked even when the section's bytes are loaded already: a group
  // section keeps its cells there, which are no NUL-terminated text.
  if (h->sh_type != ZEM_SHT_STRTAB && h->sh_type < ZEM_SHT_LOOS) {
    _zem_emit_message(
        zem_translate("%B: attempt to load strings from a non-string section (number %d)"),
        handle, static_cast<int>(section_index));
    return nullptr;
  }
  if (h->contents == nullptr && load_string_table(handle, h) == nullptr) return nullptr;
  if (offset >= h->sh_size) {
    const char *table_name;
    if (section_index == data->file_header.e_shstrndx && offset == h->sh_name) {
      table_name = ".shstrtab";
    } else {
      table_name = zem_elf_string_or_empty(handle, data->file_header.e_shstrndx, h->sh_name);
      if (table_name == nullptr) table_name = "";
    }
    _zem_emit_message(zem_translate("%B: invalid string offset %u >= %lu for section `%s'"),
                      handle, offset, static_cast<unsigned long>(h->sh_size), table_name);
    return nullptr;
  }
  return reinterpret_cast<const char *>(h->contents) + offset;
}

const char *zem_elf_name_of_symbol(zem_file *handle, const zem_elf_section_header *symtab,
                                   const zem_elf_raw_symbol *symbol,
                                   const zem_section_record *fallback) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  const char *name;
  if (symbol->st_name == 0 && zem_elf_st_type(symbol->st_info) == 3 &&
      symbol->st_shndx < data->section_count) {
    uint32_t section_name = data->section_headers[symbol->st_shndx]->sh_name;
    // The header of a group member left unmade is read again for its name.
    if (section_name == 0) zem_elf_known_copy_name(handle, symbol->st_shndx, &section_name);
    name = zem_elf_string_or_empty(handle, data->file_header.e_shstrndx, section_name);
  } else {
    name = zem_elf_string_or_empty(handle, symtab->sh_link, symbol->st_name);
  }
  if (name == nullptr) return "(null)";
  if (*name == '\0' && fallback != nullptr) return fallback->name;
  return name;
}
