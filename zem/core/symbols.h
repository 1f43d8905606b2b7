// Canonical symbols: the one form in which every format presents its
// symbols, their flags, the one-letter classes and the flag summary used in
// listings, and the generic symbol slot fillers.
#pragma once

#include <cstdint>
#include <cstdio>

// A zem_symbol_record places a symbol by section and offset and describes it with flag bits.
// zem_symbol_class reduces these to one letter, and zem_fill_symbol_info puts letter, name and
// final address into a zem_symbol_brief. The generic functions allocate records and hand out
// tables of them as arrays of pointers.
struct zem_file;
struct zem_section_record;

// Each flag is a separate bit, so flags combine and must be tested with a mask, not by equality.
inline constexpr uint32_t ZEM_SYM_LOCAL = 0x1;
inline constexpr uint32_t ZEM_SYM_GLOBAL = 0x2;
inline constexpr uint32_t ZEM_SYM_DEBUGGING = 0x4;
inline constexpr uint32_t ZEM_SYM_FUNCTION = 0x8;
inline constexpr uint32_t ZEM_SYM_WEAK = 0x80;
inline constexpr uint32_t ZEM_SYM_SECTION = 0x100;
inline constexpr uint32_t ZEM_SYM_CONSTRUCTOR = 0x800;
inline constexpr uint32_t ZEM_SYM_WARNING = 0x1000;
inline constexpr uint32_t ZEM_SYM_INDIRECT = 0x2000;
inline constexpr uint32_t ZEM_SYM_FILE = 0x4000;
inline constexpr uint32_t ZEM_SYM_DYNAMIC = 0x8000;
inline constexpr uint32_t ZEM_SYM_OBJECT = 0x10000;
inline constexpr uint32_t ZEM_SYM_INDIRECT_FUNCTION = 0x400000;
inline constexpr uint32_t ZEM_SYM_UNIQUE = 0x800000;

struct zem_symbol_record {
  zem_file *owner;
  const char *name;
  uint32_t value;  // relative to the start of `section`
  uint32_t flags;
  // May be null; the summaries then take the section address as 0.
  zem_section_record *section;
  void *user_data;
};

struct zem_symbol_brief {
  // Section address already added, unlike the record's value.
  uint32_t value;
  char type;
  const char *name;
};

bool zem_install_symbol_table(zem_file *handle, zem_symbol_record **symbols, uint32_t count);
bool zem_symbol_is_local_label(zem_file *handle, const zem_symbol_record *symbol);
char zem_symbol_class(const zem_symbol_record *symbol);
bool zem_is_undefined_class(char letter);
void zem_fill_symbol_info(const zem_symbol_record *symbol, zem_symbol_brief *info);
void zem_print_symbol_summary(zem_file *handle, FILE *stream, const zem_symbol_record *symbol);

zem_symbol_record *_zem_generic_new_symbol(zem_file *handle);
// Returns the entry count, 0 for an empty table, or -1 with the error set.
int64_t _zem_generic_read_compact_symbols(zem_file *handle, bool dynamic, void **array,
                                          uint32_t *entry_size);
zem_symbol_record *_zem_generic_compact_to_symbol(zem_file *handle, bool dynamic,
                                                  const void *entry, zem_symbol_record *buffer);
