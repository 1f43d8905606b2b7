// The emulation switchboard: the record through which one target family
// plugs its hooks into the linker core, the list of emulations, the current
// emulation and one wrapper per hook.
#pragma once

#include <cstdio>

struct optscan_long_option;
struct zem_section_record;
struct zem_file;
struct zem_link_params;
struct lang_input_node;
struct lang_output_node;
struct search_dir_entry;

struct qv_emulation {
  void (*init_before_options)();
  void (*script_syslib_command)(const char *library);
  void (*script_hll_command)(const char *library);
  void (*after_command_line)();
  void (*after_inputs_opened)();
  void (*after_layout)();
  void (*apply_output_arch)();
  const char *(*default_target_name)(int argc, char **argv);
  void (*before_layout)();
  const char *(*builtin_script)(int *is_file);
  const char *name;
  const char *target;
  void (*final_checks)();
  void (*make_output_sections)();
  bool (*open_shared_library)(const char *arch, search_dir_entry *dir, lang_input_node *node);
  lang_output_node *(*place_orphan_section)(zem_section_record *section, const char *name,
                                            int constraint);
  void (*define_symbols)();
  bool (*preparse_arguments)(int argc, char **argv);
  void (*extend_option_tables)(int short_length, char **short_options, int long_count,
                               optscan_long_option **long_table, int two_dash_count,
                               optscan_long_option **two_dash_table);
  bool (*handle_extra_option)(int code);
  bool (*unknown_input_file)(lang_input_node *node);
  void (*print_option_help)(FILE *stream);
  bool (*known_input_file)(lang_input_node *node);
  int (*search_library_candidates)(const char *arch, lang_input_node *node);
  void (*adjust_version_pattern)();
  void (*print_map_extra)(zem_file *output, zem_link_params *params, FILE *stream);
};

// The emulations, in list order, ended by a null: the list that the program
// installs at start-up (empty until then).
extern const qv_emulation *const *emul_list;
// The emulation chosen at start-up; null until `emul_select` succeeds.
extern const qv_emulation *emul_current;

// Makes the named emulation current; a leading "kqv" is dropped. An unknown
// name is fatal, listing the emulations.
void emul_select(const char *name);
void emul_list_emulations(FILE *stream);
void emul_list_options(FILE *stream);

void emul_init_before_options();
void emul_script_syslib_command(const char *library);
void emul_script_hll_command(const char *library);
void emul_after_command_line();
void emul_after_inputs_opened();
void emul_after_layout();
void emul_before_layout();
void emul_final_checks();
void emul_apply_output_arch();
const char *emul_default_target_name(int argc, char **argv);
// The emulation's own linker script (is-file 0) or script file name
// (is-file 1); null when the emulation supplies none.
const char *emul_builtin_script(int *is_file);
void emul_make_output_sections();
void emul_define_symbols();
bool emul_open_shared_library(const char *arch, search_dir_entry *dir, lang_input_node *node);
lang_output_node *emul_place_orphan_section(zem_section_record *section, const char *name,
                                            int constraint);
bool emul_preparse_arguments(int argc, char **argv);
void emul_extend_option_tables(int short_length, char **short_options, int long_count,
                               optscan_long_option **long_table, int two_dash_count,
                               optscan_long_option **two_dash_table);
bool emul_handle_extra_option(int code);
bool emul_unknown_input_file(lang_input_node *node);
bool emul_known_input_file(lang_input_node *node);
int emul_search_library_candidates(const char *arch, lang_input_node *node);
void emul_print_map_extra(zem_file *output, zem_link_params *params, FILE *stream);

// Generic hooks that emulations may use or call.
const char *emul_default_target_from_env(int argc, char **argv);
void emul_default_after_command_line();
void emul_default_after_inputs_opened();
void emul_default_after_layout();
void emul_default_before_layout();
void emul_default_final_checks();
void emul_default_apply_output_arch();
void emul_default_script_syslib_command(const char *library);
void emul_default_script_hll_command(const char *library);
