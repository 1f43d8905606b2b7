// The script parser: one grammar for linker scripts, MRI scripts, version
// scripts, dynamic lists and --defsym texts. The caller pushes the input on
// the scanner, sets `script_input_kind` and runs `script_parse`.
#pragma once

#include <cstdint>

#include "qv/script/qvtokens.h"

struct exp_node;
struct lang_fill;
struct lang_name_list;
struct lang_wildcard_spec;
struct lang_section_flag_keyword;
struct lang_section_flag_filter;
struct lang_output_phdr;
struct lang_region;
struct lang_version_pattern;
struct lang_version_node;
struct lang_version_dependency;
struct lang_section_name;

struct script_big_int {
  uint32_t integer;
  char *digits;  // the hex digits after "0x", or null
};

// A section or file pattern with its sort kind.
struct script_wildcard {
  const char *name;
  lang_name_list *excluded_files;
  uint32_t sort;
  lang_section_flag_filter *section_flags;
};

struct script_phdr_info {
  bool filehdr;
  bool phdrs;
  exp_node *at;
  exp_node *flags;
};

// The value of a token or grammar symbol.
union script_token_value {
  script_big_int big_int;
  char *name;
  int token;
  script_wildcard wildcard;
  script_phdr_info phdr;
  exp_node *exp;
  lang_fill *fill;
  lang_name_list *name_list;
  lang_wildcard_spec *wildcard_list;
  lang_section_flag_keyword *flag_list;
  lang_section_flag_filter *flag_filter;
  lang_output_phdr *phdr_list;
  lang_version_pattern *patterns;
  lang_version_node *version_node;
  lang_version_dependency *dependencies;
  lang_section_name *section_names;
};
extern script_token_value yylval;

// Parses the current scanner input from its start token to the end of input.
// Every error is fatal, so a return means success.
int script_parse();
[[noreturn]] void script_parse_error(const char *message);

// Parser globals.
inline constexpr int SCRIPT_MAX_ERROR_CONTEXTS = 20;
extern const char *script_error_contexts[SCRIPT_MAX_ERROR_CONTEXTS];
extern int script_error_context_depth;
extern bool script_in_keep;
extern lang_region *script_current_region;
extern int script_section_type;
extern const char *script_version_language;
void script_push_error_context(const char *name);
void script_pop_error_context();

// Services of the file search, the link driver and the emulation that script
// commands use. The start-up fills the record; an empty slot makes its
// command do nothing.
struct script_services {
  // Finds a script by name and pushes it on the scanner (INCLUDE).
  void (*open_command_file)(const char *name);
  void (*add_search_dir)(const char *name, bool from_command_line);
  void (*set_output_arch)(const char *name);
  void (*add_undefined_request)(const char *name, bool from_command_line);
  // SYSLIB and HLL: libraries the emulation handles.
  void (*syslib_command)(const char *library);
  void (*hll_command)(const char *library);
};
extern script_services script_service;

// The scanner's nesting depth of braces inside a version node.
extern int scan_version_nesting;
// Puts the scanner back to its start state (no input, initial mode).
void scan_reset();
