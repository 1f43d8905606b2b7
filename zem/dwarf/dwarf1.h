// The DWARF 1 reader: source file, line and function of an address from the
// flat `.debug` entries and `.line` tables of objects made by old compilers.
// Lazy and cached per object in a state held by the format's per-file data.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

struct dwarf1_entry {
  uint32_t length;
  uint32_t sibling;
  uint32_t low;
  uint32_t high;
  uint32_t line_offset;
  const char *name;
  bool has_line_table;
  bool has_sibling;
  uint16_t tag;
};

// Answers for `offset` plus the section's own address. True when a line or
// a function was found. `slot` holds the object's state (a `void *`).
bool dwarf1_nearest_source_line(zem_file *input, zem_symbol_record **symbols,
                                zem_section_record *section, uint32_t offset, const char **file,
                                const char **function, uint32_t *line, void **slot);

// Frees the buffers of the state in `slot` (its records go with the pool).
void dwarf1_release_debug_state(void **slot);

// Parses the entry at `position`; false for a zero length or an entry that
// runs past `end`.
bool dwarf1_parse_entry(zem_file *handle, dwarf1_entry *entry, const uint8_t *position,
                        const uint8_t *end);
