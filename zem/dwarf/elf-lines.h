// Source places of an ELF input for messages, from its debug information
// (DWARF 2-4, then DWARF 1, then stabs) and its symbol table: the services
// behind the ELF records' source-place slots.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

bool dwarf_elf_nearest_line(zem_file *handle, zem_symbol_record **symbols,
                            zem_section_record *section, uint32_t offset, const char **file,
                            const char **function, uint32_t *line, uint32_t *discriminator);
bool dwarf_elf_line_of_symbol(zem_file *handle, zem_symbol_record **symbols,
                              zem_symbol_record *symbol, const char **file, uint32_t *line);
bool dwarf_elf_inliner_info(zem_file *handle, const char **file, const char **function,
                            uint32_t *line);
// Frees the line-lookup state the readers keep in an ELF input.
void dwarf_elf_release_debug_state(zem_file *handle);
