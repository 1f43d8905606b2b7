// Entry points of the link engine that the front end calls: file and
// library search, the link report callbacks and symbol-name tables, cross
// references, the plugin host, the link driver, the writer and the reports.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/archures.h"
#include "zem/core/link_params.h"

struct zem_target_record;

// The linker's link report record (its message slots are the formatter's).
extern const zem_link_report_ops qv_link_report_ops;

// Symbol-name tables filled by options, and the retained-symbols list.
void name_set_add_traced(const char *name);
void name_set_add_wrapped(const char *name);
void name_set_add_ignored(zem_link_params *params, const char *name);
void read_retain_symbols_file(const char *file_name);

// File and library search.
void search_add_dir(const char *name, bool from_command_line);
void search_add_arch(const char *name);
void search_set_output_arch(const char *name, zem_arch_family fallback);
// Opens a script by name (or over the search directories) as the scanner's
// input; the default-script form looks only in the script directory.
void search_open_command_file(const char *name);
void search_open_default_script(const char *name);
// The output architecture chosen by `search_set_output_arch`.
extern zem_arch_family search_output_arch;
extern uint32_t search_output_machine;

// Cross references.
void cref_print_table(FILE *stream);
void cref_check_nocrossrefs();

// The plugin host.
void plugin_load(const char *file_name);
// 0 when accepted, -1 when no plugin takes the option.
int plugin_add_option(const char *text);
void plugin_load_all();
void plugin_cleanup();

// The link driver and its requests.
void lang_link_driver();
const char *lang_output_target_name();
void lang_add_undefined_request(const char *name, bool from_command_line);
// True for the entry symbol's name and the names of undefined requests.
bool lang_is_entry_or_undefined_request(const char *name);
void lang_add_required_symbol(const char *name);
void lang_strip_empty_output_sections();
void lang_relaxation_loop(bool force_final_layout);

// The writer and the reports.
void qv_write_output();
void lang_print_map();
void lang_report_memory_usage();


