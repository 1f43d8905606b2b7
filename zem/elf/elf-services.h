// Services of the layers above the ELF format that the ELF records' slots
// and the ELF reader reach: the debug-information readers (source places
// for messages, and releasing their state when a file closes) and the ELF
// linker (offsets inside edited .eh_frame sections, the output symbol index
// of a global symbol). The library's start-up installs them; an empty slot
// means the service is absent and the ELF code does without it.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_link_hash_entry;
struct zem_link_params;
struct zem_section_record;
struct zem_symbol_record;

struct zem_elf_services {
  bool (*nearest_line)(zem_file *handle, zem_symbol_record **symbols, zem_section_record *section,
                       uint32_t offset, const char **file, const char **function, uint32_t *line,
                       uint32_t *discriminator);
  bool (*line_of_symbol)(zem_file *handle, zem_symbol_record **symbols, zem_symbol_record *symbol,
                         const char **file, uint32_t *line);
  bool (*inliner_info)(zem_file *handle, const char **file, const char **function,
                       uint32_t *line);
  // Frees the line-lookup state an input gathered (DWARF 2-4, DWARF 1, stabs).
  void (*release_debug_state)(zem_file *handle);
  int64_t (*eh_frame_section_offset)(zem_file *output, zem_link_params *params,
                                     zem_section_record *section, uint32_t offset);
  // The index a global symbol of the link has in the output's symbol table
  // (-1 when it has none yet).
  int64_t (*output_symbol_index)(zem_link_hash_entry *entry);
};

extern zem_elf_services zem_elf_upper;
