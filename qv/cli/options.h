// The linker's command line: the option table, the parser and the effects.
#pragma once

#include "support/optscan.h"

enum qv_dash_style : unsigned char {
  QV_ONE_DASH = 1,        // the long name is shown with one dash
  QV_TWO_DASHES = 2,      // shown with two dashes (one is accepted too)
  QV_EXACTLY_TWO = 3,     // accepted only with two dashes
  QV_HIDDEN = 4,          // accepted, but not shown by --help
};

struct qv_option {
  optscan_long_option long_option;  // long_name null for a short-only row
  char short_letter;                // 0 for a long-only row
  const char *arg_name;             // for the help text; null when none
  const char *help_text;            // null: a synonym of the row above
  qv_dash_style dash_style;
};

inline constexpr int QV_OPTION_COUNT = 171;
extern const qv_option qv_option_table[QV_OPTION_COUNT];

// Option codes above this one belong to the emulations.
inline constexpr int QV_LAST_OPTION_CODE = 266;

// Parses the whole argument vector into the configuration records and the
// statement tree. Returns normally, or ends the program (fatal errors,
// --help, --version, --print-sysroot, --target-help).
void qv_parse_options(int argc, char **argv);

// What the effects of the options share with the parser.
struct qv_parse_state {
  int last_index = -1;             // the last argument index seen
  unsigned report_method = 3;      // policy for unresolved symbols
  int open_groups = 0;
  const char *search_path = nullptr;  // the -Y directory list
};

// The effect of one option (`optscan_arg` holds its argument). False when
// the code belongs to no option.
bool qv_apply_option(int code, qv_parse_state &state, char **argv);
