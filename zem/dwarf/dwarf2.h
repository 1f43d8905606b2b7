// The DWARF 2-4 reader: finds the source file, function and line of a place
// in an input (or the declaration of a symbol) for messages. Everything is
// read lazily and cached per object in a state held by the format's
// per-file data (the slot is a `void *` there).
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

// {name, compressed name}; the table ends with two null names.
struct dwarf2_section_name {
  const char *name;
  const char *compressed_name;
};

// Rows the reader uses by position.
enum : unsigned {
  DWARF2_ROW_ABBREV = 0,
  DWARF2_ROW_INFO = 3,
  DWARF2_ROW_ALT_INFO = 4,
  DWARF2_ROW_LINE = 5,
  DWARF2_ROW_RANGES = 11,
  DWARF2_ROW_STR = 14,
  DWARF2_ROW_ALT_STR = 15,
};

extern const dwarf2_section_name dwarf2_section_names[];

// The directory searched last for separate and supplementary debug files.
extern const char *dwarf2_global_debug_dir;

// By symbol (symbol given; section null, offset 0, function null) or by place
// (section and function given, symbol null). `address_size` 0 means 4. True
// when something was found.
bool dwarf2_locate_nearest_line(zem_file *input, zem_symbol_record **symbols,
                                zem_symbol_record *symbol, zem_section_record *section,
                                uint32_t offset, const char **file, const char **function,
                                uint32_t *line, uint32_t *discriminator,
                                const dwarf2_section_name *names, unsigned address_size,
                                void **slot);

// After a place lookup that landed in an inlined function: the next call
// site outwards (call file, caller's name, call line).
bool dwarf2_next_inliner_level(zem_file *input, const char **file, const char **function,
                               uint32_t *line, void **slot);

// Frees everything the state holds; the pool records go with the handles.
void dwarf2_release_debug_state(zem_file *input, void **slot);

// The function symbol of an ELF input whose extent holds `offset` in
// `section`, with the file symbol that precedes it.
zem_symbol_record *dwarf2_enclosing_function_symbol(zem_file *input, zem_symbol_record **symbols,
                                                    zem_section_record *section, uint32_t offset,
                                                    const char **file, const char **function);

// The difference between the address the debug information gives a named
// function and the address of the same-named function symbol (0: none).
int64_t dwarf2_debug_info_address_shift(zem_symbol_record **symbols, void **slot);

// Builds or refreshes the state of an input (no debug handle: the input or
// its separate debug file).
bool dwarf2_load_debug_info(zem_file *input, zem_file *debug_handle,
                            const dwarf2_section_name *names, zem_symbol_record **symbols,
                            void **slot, bool place);
