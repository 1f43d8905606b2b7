// The records shared by the files of the DWARF 2-4 reader: the per-object
// state, units, abbreviations, attribute values, line tables, functions and
// variables. Only the reader's own files include this header.
#pragma once

#include <cstdint>

#include "zem/dwarf/dwarf2.h"

struct zem_file;
struct zem_hash_table;
struct zem_section_record;
struct zem_symbol_record;

struct dwarf2_unit;
struct dwarf2_function;

struct dwarf2_placed_section {
  zem_section_record *section;
  uint32_t address;
};

// A loaded debug section: heap bytes with one NUL after the end, so that a
// string scan can never leave the buffer.
struct dwarf2_buffer {
  uint8_t *data;
  uint32_t size;
  const char *found_name;
};

struct dwarf2_debug_state {
  dwarf2_unit *units;        // newest first
  dwarf2_unit *oldest_unit;
  const dwarf2_section_name *section_names;
  const uint8_t *info_next;  // null: no usable debug information
  const uint8_t *info_end;
  zem_file *debug_handle;
  zem_section_record *info_section;
  const uint8_t *info_section_start;
  zem_file *alt_handle;
  dwarf2_buffer alt_str;
  dwarf2_buffer alt_info;
  uint8_t *info_buffer;
  zem_symbol_record **symbols;
  dwarf2_buffer abbrev;
  dwarf2_buffer line;
  dwarf2_buffer str;
  dwarf2_buffer ranges;
  dwarf2_function *inliner_chain;
  uint32_t *address_snapshot;
  uint32_t snapshot_count;
  int32_t placed_count;  // 0 not computed, -1 none needed
  dwarf2_placed_section *placed;
  uint32_t symbol_lookups;
  zem_hash_table *function_index;
  zem_hash_table *variable_index;
  dwarf2_unit *indexed_head;
  int index_status;  // 0 off, 1 on, 2 disabled for good
  bool close_debug_handle;
  bool scan_stopped;  // a unit header failed: no further unit is read
  bool reported;      // the one "Dwarf Error" message of this object is out
  bool alt_tried;
};

struct dwarf2_range {
  dwarf2_range *next;
  uint32_t low;
  uint32_t high;
};

struct dwarf2_attr_spec {
  uint32_t attribute;
  uint32_t form;
};

struct dwarf2_abbrev {
  uint32_t code;
  uint32_t tag;
  uint8_t has_children;
  uint32_t attribute_count;
  dwarf2_attr_spec *specs;
  dwarf2_abbrev *next;
};

inline constexpr uint32_t DWARF2_ABBREV_BUCKETS = 121;

struct dwarf2_block {
  uint32_t length;
  const uint8_t *data;  // null when the data runs past the end
};

struct dwarf2_attribute {
  uint32_t attribute;
  uint32_t form;
  bool present;
  uint64_t value;     // unsigned forms (and the bits of sdata)
  int64_t svalue;     // DW_FORM_sdata
  const char *string; // string forms; null for none
  dwarf2_block *block;
};

struct dwarf2_file_entry {
  const char *name;
  uint32_t directory;
  uint32_t mtime;
  uint32_t length;
};

struct dwarf2_line_row {
  dwarf2_line_row *previous;
  uint32_t address;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct dwarf2_line_sequence {
  uint32_t low;
  dwarf2_line_sequence *next;
  dwarf2_line_row *last_row;
  dwarf2_line_row **rows;
  uint32_t row_count;
};

struct dwarf2_line_table {
  zem_file *owner;
  uint32_t file_count;
  uint32_t directory_count;
  uint32_t sequence_count;
  const char *comp_dir;
  const char **directories;  // heap
  dwarf2_file_entry *files;  // heap
  dwarf2_line_sequence *sequences;  // list while decoding, pool array after
  dwarf2_line_row *local_head;
};

struct dwarf2_function {
  dwarf2_function *next;
  dwarf2_function *caller;
  const char *call_file;
  const char *decl_file;
  uint32_t call_line;
  uint32_t decl_line;
  uint32_t tag;
  bool is_linkage;
  const char *name;
  dwarf2_range ranges;
  zem_section_record *section;
  uint32_t serial;  // creation order within the unit
};

struct dwarf2_variable {
  dwarf2_variable *next;
  const char *decl_file;
  uint32_t decl_line;
  uint32_t tag;
  const char *name;
  uint32_t address;
  zem_section_record *section;
  bool on_stack;
};

struct dwarf2_function_span {
  dwarf2_function *function;
  uint32_t low;
  uint32_t high;
};

struct dwarf2_unit {
  dwarf2_unit *next;      // parsed before this one
  dwarf2_unit *previous;  // parsed after this one
  zem_file *owner;
  dwarf2_range ranges;
  const char *name;
  dwarf2_abbrev **abbrevs;
  uint32_t language;
  bool error;
  const char *comp_dir;
  bool has_line_table;
  const uint8_t *unit_start;
  const uint8_t *section_start;
  uint32_t line_offset;
  const uint8_t *first_child;
  const uint8_t *end;
  dwarf2_line_table *line_table;
  dwarf2_function *functions;
  dwarf2_function_span *spans;
  uint32_t function_count;
  dwarf2_variable *variables;
  dwarf2_debug_state *state;
  uint16_t version;
  uint8_t address_size;
  uint8_t offset_size;
  uint32_t base_address;
  bool indexed;
};

// DWARF constants the reader uses.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,

  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_MIPS_linkage_name = 0x2007,

  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_VOK_ref_alt = 0x1f20,
  DW_FORM_VOK_strp_alt = 0x1f21,

  DW_OP_addr = 0x03,
};

// Messages: the first "Dwarf Error" of an object is printed, later ones are
// not (a corrupt section would otherwise repeat itself on every lookup).
void dwarf2_report(dwarf2_debug_state *state, const char *format, ...);
// The same with the library error "Bad value" set.
void dwarf2_report_bad(dwarf2_debug_state *state, const char *format, ...);

// Sections (dwarf2-sections.cc).
bool dwarf2_load_section(dwarf2_debug_state *state, zem_file *handle, unsigned row,
                         zem_symbol_record **symbols, uint64_t offset, dwarf2_buffer *buffer);
zem_section_record *dwarf2_first_info_section(zem_file *handle,
                                              const dwarf2_section_name *names);
zem_section_record *dwarf2_next_info_section(zem_file *handle, const dwarf2_section_name *names,
                                             zem_section_record *after);
bool dwarf2_open_alt_file(dwarf2_debug_state *state);
void dwarf2_unplace_sections(dwarf2_debug_state *state);

// Fixed-size numbers in the debug handle's data byte order.
uint16_t dwarf2_read_u16(zem_file *handle, const uint8_t *p);
uint32_t dwarf2_read_u32(zem_file *handle, const uint8_t *p);
uint64_t dwarf2_read_u64(zem_file *handle, const uint8_t *p);
// LEB128 numbers bounded by `end`; `position` moves past them.
uint32_t dwarf2_read_uleb(const uint8_t *&position, const uint8_t *end);
int32_t dwarf2_read_sleb(const uint8_t *&position, const uint8_t *end);

// Units, abbreviations, forms and ranges (dwarf2-units.cc).
dwarf2_unit *dwarf2_read_unit_header(dwarf2_debug_state *state, const uint8_t *position,
                                     uint32_t length, unsigned offset_size);
dwarf2_abbrev **dwarf2_read_abbrev_table(zem_file *handle, dwarf2_debug_state *state,
                                         uint64_t offset);
dwarf2_abbrev *dwarf2_lookup_abbrev(dwarf2_abbrev **table, uint32_t code);
const uint8_t *dwarf2_read_form(dwarf2_attribute *attribute, uint32_t form, dwarf2_unit *unit,
                                const uint8_t *position, const uint8_t *end);
uint64_t dwarf2_read_address(zem_file *handle, unsigned size, const uint8_t *position,
                             const uint8_t *end);
bool dwarf2_add_range(dwarf2_unit *unit, dwarf2_range *head, uint32_t low, uint32_t high);
// An entry's DW_AT_low_pc and DW_AT_high_pc; a high bound of any form but an
// address is a length from the low one.
struct dwarf2_pc_bounds {
  uint64_t low = 0;
  uint64_t high = 0;
  bool high_relative = false;
};
// Adds the bounds to `head`; an entry without a high bound adds nothing.
bool dwarf2_add_pc_bounds(dwarf2_unit *unit, dwarf2_range *head, dwarf2_pc_bounds bounds);
bool dwarf2_ranges_contain(const dwarf2_range *head, uint32_t address);
bool dwarf2_read_range_list(dwarf2_unit *unit, dwarf2_range *head, uint64_t offset);
bool dwarf2_is_string_form(uint32_t form);

// Line programs (dwarf2-line.cc).
bool dwarf2_add_line_row(dwarf2_line_table *table, uint32_t address, uint8_t op_index,
                         const char *file, uint32_t line, uint32_t column,
                         uint32_t discriminator, bool end_sequence);
dwarf2_line_table *dwarf2_decode_line_program(dwarf2_unit *unit, dwarf2_debug_state *state);
// A path for a file number, in the table owner's pool.
const char *dwarf2_file_path(dwarf2_line_table *table, uint32_t file, dwarf2_debug_state *state);
uint32_t dwarf2_line_lookup(dwarf2_line_table *table, uint32_t address, const char **file,
                            uint32_t *line, uint32_t *discriminator);
void dwarf2_release_line_table(dwarf2_line_table *table);

// Functions and variables of a unit (dwarf2-functions.cc).
bool dwarf2_prepare_unit(dwarf2_unit *unit, dwarf2_debug_state *state);
bool scan_unit_for_symbols(dwarf2_unit *unit);
uint32_t dwarf2_unit_nearest_line(dwarf2_unit *unit, uint32_t address, const char **file,
                                  dwarf2_function **function, uint32_t *line,
                                  uint32_t *discriminator, dwarf2_debug_state *state);
bool dwarf2_unit_symbol_line(dwarf2_unit *unit, zem_symbol_record *symbol, uint32_t address,
                             const char **file, uint32_t *line, dwarf2_debug_state *state);
// The matching rules of dwarf2_unit_symbol_line for one record.
bool dwarf2_function_matches(dwarf2_function *function, zem_symbol_record *symbol,
                             uint32_t address, uint32_t *best_length);
bool dwarf2_variable_matches(const dwarf2_variable *variable, zem_symbol_record *symbol,
                             uint32_t address);
// Gives the declaration place of the function or variable found for a
// symbol, which keeps the symbol's section from then on; false for none.
template <typename Entity>
bool dwarf2_declaration_of(Entity *found, zem_section_record *symbol_section, const char **file,
                           uint32_t *line) {
  if (found == nullptr) return false;
  found->section = symbol_section;
  *file = found->decl_file;
  *line = found->decl_line;
  return true;
}
