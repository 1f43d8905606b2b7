// Writing ELF files: the section headers built from output sections, the
// writing of section contents and of the finished file, and the copying of
// ELF-private data between handles.
#pragma once

#include <cstdint>

#include "zem/core/target.h"

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;
struct zem_link_params;
struct zem_elf_reloc_data;
struct zem_elf_section_header;

// State of the header builder over all sections of one output.
struct zem_elf_fake_state {
  zem_link_params *params;  // null when no link is under way
  bool failed;
};

// Output section headers.
void zem_elf_fake_section_header(zem_file *output, zem_section_record *section,
                                 zem_elf_fake_state *state);
bool zem_elf_init_reloc_header(zem_file *output, zem_elf_reloc_data *reloc, const char *name,
                               bool rela, bool delay_name);
bool zem_elf_set_reloc_header_name(zem_file *output, zem_elf_section_header *header,
                                   const char *name, bool rela);
uint32_t zem_elf_special_section_index(zem_file *handle, zem_section_record *section);
bool zem_elf_set_section_contents(zem_file *output, zem_section_record *section,
                                  const void *bytes, int64_t offset, uint64_t count);
int zem_elf_headers_size(zem_file *output, zem_link_params *params);
bool zem_elf_copy_private_file_data(zem_file *input, zem_file *output);

// Writing the file.
bool zem_elf_write_object(zem_file *output);
bool zem_elf_write_core(zem_file *output);
zem_elf_section_header *zem_elf_single_reloc_header(zem_section_record *section);
char *zem_elf_zdebug_to_debug_name(zem_file *handle, const char *name);
char *zem_elf_debug_to_zdebug_name(zem_file *handle, const char *name);
bool zem_elf_remove_from_groups(zem_file *handle, zem_section_record *removed);

// Private data of sections and symbols.
bool zem_elf_init_section_private_data(zem_file *input, zem_section_record *in_section,
                                       zem_file *output, zem_section_record *out_section,
                                       zem_link_params *params);
bool zem_elf_copy_section_private_data(zem_file *input, zem_section_record *in_section,
                                       zem_file *output, zem_section_record *out_section);
bool zem_elf_copy_symbol_private_data(zem_file *input, zem_symbol_record *in_symbol,
                                      zem_file *output, zem_symbol_record *out_symbol);

// Symbol table output (writing without a link).
bool zem_elf_symbol_is_global(zem_file *output, zem_symbol_record *symbol);
bool zem_elf_skip_section_symbol(zem_file *output, zem_symbol_record *symbol);
int64_t zem_elf_filter_implib_symbols(zem_file *output, zem_link_params *params,
                                      zem_symbol_record **symbols, int64_t count);
// Orders the symbols (locals first, one symbol per section) and installs them.
bool _zem_elf_map_symbols(zem_file *output);
// Builds `.symtab`, `.strtab` and `.symtab_shndx` contents; the string
// table is returned for placement and writing.
bool _zem_elf_build_symbol_table(zem_file *output, struct zem_elf_strtab **strings);
bool _zem_elf_place_symbol_table(zem_file *output, struct zem_elf_strtab *strings);

// The copy_header_private_data slot: a segment map for `dst` made from the
// program headers of `src`, copied or rebuilt; false on allocation failure.
bool zem_elf_copy_header_private_data(zem_file *src, zem_file *dst);

// The writing slots shared by every ELF record.
constexpr zem_target_record zem_elf32_with_writing_slots(zem_target_record r) {
  r.emit_object = zem_elf_write_object;
  r.emit_core = zem_elf_write_core;
  r.write_section_bytes = zem_elf_set_section_contents;
  r.headers_size = zem_elf_headers_size;
  r.copy_file_private_data = zem_elf_copy_private_file_data;
  r.copy_header_private_data = zem_elf_copy_header_private_data;
  r.init_section_private_data = zem_elf_init_section_private_data;
  r.copy_section_private_data = zem_elf_copy_section_private_data;
  r.copy_symbol_private_data = zem_elf_copy_symbol_private_data;
  return r;
}
