// Special section names: the ELF type and flags that a section created
// without a header (an output section, or one the linker makes) takes from
// its name.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;

struct zem_elf_special_section_row {
  const char *prefix;
  int prefix_length;
  // 0: the name equals the prefix; -1: anything may follow; -2: nothing, or
  // anything that begins with "."; n > 0: the name ends with the n
  // characters of `prefix` after its first `prefix_length`.
  int suffix_length;
  uint32_t type;
  uint32_t attributes;
};

// The first row of a null-terminated table that the name matches.
const zem_elf_special_section_row *zem_elf_scan_special_sections(
    const char *name, const zem_elf_special_section_row *table, bool uses_rela);
// The row a section's name implies: the hooks' own rows, then the generic table.
const zem_elf_special_section_row *zem_elf_find_special_section(zem_file *handle,
                                                                zem_section_record *section);
