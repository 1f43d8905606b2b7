// Stabs debugging sections: the line finder that answers source file,
// function and line of an address from an input's ".stab" and ".stabstr".
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

// Stab types.
enum : uint8_t {
  ZEM_STAB_UNIT = 0x00,
  ZEM_STAB_FUNCTION = 0x24,
  ZEM_STAB_STATIC = 0x26,
  ZEM_STAB_LOCAL_COMMON = 0x28,
  ZEM_STAB_TEXT_LINE = 0x44,
  ZEM_STAB_DATA_LINE = 0x46,
  ZEM_STAB_BSS_LINE = 0x48,
  ZEM_STAB_SOURCE = 0x64,
  ZEM_STAB_BEGIN_INCLUDE = 0x82,
  ZEM_STAB_INCLUDED_SOURCE = 0x84,
  ZEM_STAB_END_INCLUDE = 0xA2,
  ZEM_STAB_EXCLUDED_INCLUDE = 0xC2,
};

inline constexpr uint32_t ZEM_STAB_SIZE = 12;

// ---- Merging stabs of the inputs of a link -------------------------------

struct zem_hash_entry;
struct zem_hash_table;
struct zem_string_table;

// One per link: the merged strings (index 0 is the empty string), the
// header files seen so far, and the linker's own ".stabstr".
struct zem_stab_link_info {
  zem_string_table *strings;
  zem_hash_table *includes;
  zem_section_record *stabstr;
};

// The characters of one header file's stabs, to recognise a repetition.
struct zem_stab_include_total {
  zem_stab_include_total *next;
  uint32_t sum;
  uint32_t count;
  char *text;  // in the includes table's pool
};

struct zem_stab_exclusion {
  zem_stab_exclusion *next;
  uint32_t offset;
  uint32_t value;
  uint8_t type;
};

// One per input ".stab": what happens to each of its entries.
struct zem_stab_section_info {
  zem_stab_exclusion *exclusions;
  uint32_t *skips;         // bytes of dropped entries before each entry, or null
  uint32_t *string_index;  // merged string index; 0xFFFFFFFF: dropped
  uint32_t count;          // entries
};

inline constexpr uint32_t ZEM_STAB_DROPPED = 0xFFFFFFFFu;

// Merges one input's stabs into the link's strings; repeated header-file
// blocks become one exclusion entry. `string_offset` (optional) carries the
// unit string base between calls.
bool _zem_stabs_merge_input(zem_file *input, zem_stab_link_info *info,
                            zem_section_record *stab, zem_section_record *stabstr,
                            zem_stab_section_info **section_info, uint32_t *string_offset);

// Drops the entries of functions and variables whose sections were
// discarded; `deleted` answers for the position of an entry's value field.
using zem_stab_deleted_test = bool (*)(uint32_t position, void *cookie);
bool _zem_stabs_drop_discarded(zem_file *input, zem_section_record *stab,
                               zem_stab_section_info *section_info,
                               zem_stab_deleted_test deleted, void *cookie);

// Writes an input ".stab" (its relocated `contents`) compacted, with merged
// string indexes, at its place in the output.
bool _zem_stabs_write_section(zem_file *output, zem_stab_link_info *info,
                              zem_section_record *stab, zem_stab_section_info **section_info,
                              uint8_t *contents);

// Writes the merged strings into the output's ".stabstr" and frees them.
bool _zem_stabs_write_strings(zem_file *output, zem_stab_link_info *info);

zem_hash_entry *_zem_new_stab_include_entry(zem_hash_entry *entry, zem_hash_table *table,
                                            const char *name);
