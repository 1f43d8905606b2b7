// The configuration of one link: the linker core's own switches
// (`qv_settings`), the settings other parts consult later (`qv_run_options`),
// the link parameters handed to the library (`qv_link_params`), and the
// process-wide state of the program's start-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zem/core/link_params.h"

// Orphan handling, sorting and endian choices.
enum : int32_t { QV_ORPHAN_PLACE = 0, QV_ORPHAN_DISCARD = 1, QV_ORPHAN_WARN = 2, QV_ORPHAN_ERROR = 3 };
enum : int32_t { QV_SORT_COMMON_NONE = 0, QV_SORT_COMMON_ASCENDING = 1, QV_SORT_COMMON_DESCENDING = 2 };
enum : int32_t { QV_SORT_SECTION_NONE = 0, QV_SORT_SECTION_NAME = 1, QV_SORT_SECTION_ALIGNMENT = 2 };
enum : int32_t { QV_ENDIAN_UNSET = 0, QV_ENDIAN_BIG = 1, QV_ENDIAN_LITTLE = 2 };
enum : int32_t { QV_SYMBOLIC_UNSET = 0, QV_SYMBOLIC_ALL = 1, QV_SYMBOLIC_FUNCTIONS = 2 };
enum : int32_t { QV_DYNAMIC_LIST_UNSET = 0, QV_DYNAMIC_LIST_DATA = 1, QV_DYNAMIC_LIST_FILES = 2 };

struct qv_settings_record {
  bool demand_paged;
  bool make_executable;  // false once the link has failed
  bool has_shared;
  bool build_constructors;
  bool warn_constructors;
  bool warn_common;
  bool warn_once;
  int32_t orphan_handling;
  bool warn_multiple_gp;
  bool warn_section_align;
  bool fatal_warnings;
  int32_t sort_common;
  bool text_read_only;
  bool stats;
  bool unique_orphan_sections;
  bool only_command_line_lib_dirs;
  bool sane_expr;
  char rpath_separator;
  const char *map_filename;
  FILE *map_file;
  uint32_t split_by_reloc;
  uint32_t split_by_file;
  unsigned long hash_table_size;
  uint32_t max_page_size;
  uint32_t common_page_size;
};

struct qv_run_options_record {
  bool force_common_definition;
  bool inhibit_common_definition;
  bool embedded_relocs;
  bool force_exe_suffix;
  bool cref;
  bool warn_mismatch;
  bool warn_search_mismatch;
  int8_t check_section_addresses;
  bool accept_unknown_input_arch;
  char *out_implib_filename;
  bool print_output_format;
  bool print_memory_usage;
  int32_t endian;
  int32_t symbolic;
  int32_t dynamic_list;
  const char *interpreter;
  const char *soname;
  char *rpath;
  char *rpath_link;
  const char *filter_shlib;
  const char **auxiliary_filters;
  const char *version_exports_section;
  const char *default_script;
  int32_t sort_section;
};

extern qv_settings_record qv_settings;
extern qv_run_options_record qv_run_options;
extern zem_link_params qv_link_params;

// Process-wide state of start-up and of the options.
extern const char *qv_program_name;
extern const char *qv_sysroot;
extern char *qv_canonical_sysroot;
extern int qv_canonical_sysroot_length;
extern const char *qv_default_target;
extern const char *qv_output_file_name;
extern bool qv_delete_output_on_failure;
extern bool qv_force_make_executable;
extern bool qv_version_printed;
extern bool qv_trace_files;
extern bool qv_verbose;
extern bool qv_demangling;
extern FILE *qv_saved_script_file;
extern FILE *qv_previous_script_file;
extern bool qv_has_input_file;
// Processor time at entry, in microseconds. Kept 64 bits wide so that the
// elapsed time of a long link cannot wrap.
extern int64_t qv_start_time;
extern int32_t qv_small_data_size;
extern int32_t qv_overflow_report_limit;
extern bool qv_report_plugin_symbols;

// The script text being parsed from memory (a --defsym text or the
// emulation's built-in script); null while none is.
extern const char *qv_current_script_text;

// The installation's built-in directories.
extern const char *const qv_install_locale_dir;
extern const char *const qv_install_bin_dir;
extern const char *const qv_install_target_bin_dir;
extern const char *const qv_install_sysroot;
