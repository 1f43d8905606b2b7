// The link parameters: the one record that the linker core fills and hands
// to every link operation of the object-file library and the format layers.
#pragma once

#include <cstdarg>
#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_hash_table;
struct zem_link_hash_table;
struct zem_link_hash_entry;
struct zem_link_params;

// Output kinds of `zem_link_params::output_kind`.
enum : unsigned {
  ZEM_OUTPUT_EXECUTABLE = 0,
  ZEM_OUTPUT_PIE = 1,
  ZEM_OUTPUT_RELOCATABLE = 2,
  ZEM_OUTPUT_SHARED = 3,
};

// Policies of the two unresolved-symbol fields.
enum : unsigned {
  ZEM_UNRESOLVED_UNSET = 0,
  ZEM_UNRESOLVED_IGNORE = 1,
  ZEM_UNRESOLVED_WARN = 2,
  ZEM_UNRESOLVED_ERROR = 3,
};

// One node of the list of symbol names that garbage collection keeps.
struct zem_symbol_name_node {
  zem_symbol_name_node *next;
  const char *name;
};

// The operations by which the library reports to the linker during a link.
// Each returns "continue" (true unless stated otherwise by the linker).
struct zem_link_report_ops {
  bool (*on_archive_member)(zem_link_params *params, zem_file *member, const char *wanted_name,
                            zem_file **replacement);
  bool (*on_multiple_definition)(zem_link_params *params, zem_link_hash_entry *entry,
                                 zem_file *file, zem_section_record *section, uint32_t value);
  bool (*on_common_symbol)(zem_link_params *params, zem_link_hash_entry *entry, zem_file *file,
                           int kind, uint32_t size);
  bool (*on_set_element)(zem_link_params *params, zem_link_hash_entry *set, int reloc_code,
                         zem_file *file, zem_section_record *section, uint32_t value);
  bool (*on_constructor)(zem_link_params *params, bool is_constructor, const char *name,
                         zem_file *file, zem_section_record *section, uint32_t value);
  bool (*on_warning)(zem_link_params *params, const char *text, const char *symbol,
                     zem_file *file, zem_section_record *section, uint32_t address);
  bool (*on_undefined_symbol)(zem_link_params *params, const char *name, zem_file *file,
                              zem_section_record *section, uint32_t address, bool is_error);
  bool (*on_reloc_overflow)(zem_link_params *params, zem_link_hash_entry *entry,
                            const char *name, const char *reloc_name, uint32_t addend,
                            zem_file *file, zem_section_record *section, uint32_t address);
  bool (*on_dangerous_reloc)(zem_link_params *params, const char *message, zem_file *file,
                             zem_section_record *section, uint32_t address);
  bool (*on_unattached_reloc)(zem_link_params *params, const char *name, zem_file *file,
                              zem_section_record *section, uint32_t address);
  bool (*on_notice)(zem_link_params *params, zem_link_hash_entry *entry,
                    zem_link_hash_entry *indirect, zem_file *file, zem_section_record *section,
                    uint32_t value, unsigned flags);
  void (*on_error_message)(const char *format, ...);
  void (*on_info_message)(const char *format, ...);
  void (*on_map_message)(const char *format, ...);
  bool (*on_segment_override)(zem_link_params *params, zem_section_record *current,
                              zem_section_record *previous, int new_segment);
  // The three messages above with their arguments in a list, so that a
  // table standing in front of this one can pass them on (null: none).
  void (*on_error_vmessage)(const char *format, va_list args);
  void (*on_info_vmessage)(const char *format, va_list args);
  void (*on_map_vmessage)(const char *format, va_list args);
};

struct zem_link_params {
  unsigned output_kind : 2;
  unsigned symbolic : 1;
  unsigned no_copy_relocs : 1;
  unsigned export_dynamic : 1;
  unsigned default_symver : 1;
  unsigned gc_sections : 1;
  unsigned gc_keep_exported : 1;
  unsigned notice_all : 1;
  unsigned plugins_active : 1;
  unsigned strip_discarded : 1;
  unsigned dynamic_data : 1;
  unsigned strip : 2;
  unsigned discard : 2;
  unsigned common_symbol_type : 2;
  unsigned unresolved_in_objects : 2;
  unsigned unresolved_in_shared_libs : 2;
  unsigned keep_memory : 1;
  unsigned emit_relocs : 1;
  unsigned relro : 1;
  unsigned eh_frame_hdr_kind : 2;
  unsigned warn_shared_textrel : 1;
  unsigned text_relocs_are_errors : 1;
  unsigned emit_sysv_hash : 1;
  unsigned emit_vok_hash : 1;
  unsigned reduce_memory_overheads : 1;
  unsigned traditional_format : 1;
  unsigned combreloc : 1;
  unsigned default_imported_symver : 1;
  unsigned new_dtags : 1;
  unsigned no_generated_unwind_info : 1;
  unsigned task_link : 1;
  unsigned allow_multiple_definition : 1;
  unsigned allow_undefined_version : 1;
  unsigned dynamic : 1;
  unsigned execstack : 1;
  unsigned noexecstack : 1;
  unsigned optimize : 1;
  unsigned print_gc_sections : 1;
  unsigned warn_alternate_machine : 1;
  unsigned no_interpreter : 1;
  unsigned segment_map_supplied : 1;
  // Scan every input's relocations as soon as the inputs are open.
  unsigned scan_relocs_after_open : 1;
  char wrap_char;
  char path_separator;
  uint32_t compress_debug;
  int32_t stack_size;
  int32_t relax_mode;
  const zem_link_report_ops *callbacks;
  zem_link_hash_table *hash;
  zem_hash_table *keep_hash;
  zem_hash_table *notice_hash;
  zem_hash_table *wrap_hash;
  zem_hash_table *ignore_hash;
  zem_file *output;
  zem_file *out_implib;
  zem_file *input_files;
  zem_file **input_files_tail;
  zem_section_record *create_object_symbols_section;
  zem_symbol_name_node *gc_symbol_list;
  const char *init_function;
  const char *fini_function;
  int32_t relax_pass_count;
  int32_t relax_trip;
  // While the relaxation loop runs, the sizing walk bounds how far any
  // section, or output section, may have moved since sizing began: the sum
  // over the walks done of the largest single move in each, plus the largest
  // so far in the walk under way. A relaxation hook may then leave alone a
  // section whose branches all reach further than such moves could take
  // them. Outside the loop the bound is not kept.
  bool relax_moves_tracked;
  uint32_t relax_move_now;
  uint64_t relax_moves_done;
  int32_t undecided_1;
  int32_t undecided_2;
  int32_t undecided_3;
  uint32_t spare_dynamic_tags;
  uint32_t dt_flags;
  uint32_t dt_flags_1;
  uint32_t relro_start;
  uint32_t relro_end;
  void *dynamic_list;
  void *version_info;
};

// Whether the link drops the debugging sections of its inputs as it maps
// them (strip 1: debugging information only, 3: everything).
inline bool zem_strips_debugging(const zem_link_params *params) {
  return params->strip == 1 || params->strip == 3;
}
