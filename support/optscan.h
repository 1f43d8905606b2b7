// The option scanner: walks an argument vector one option at a time, with
// short options from an option string and long options from a table, in the
// manner of POSIX getopt with the usual long-option extensions.
#pragma once

// One row of a long-option table; a row whose name is null ends the table.
struct optscan_long_option {
  const char *long_name;  // without the dashes
  int arg_kind;           // OPTSCAN_NO_ARG, OPTSCAN_REQUIRED_ARG or OPTSCAN_OPTIONAL_ARG
  int *store_to;          // when set, a match stores result_value here and returns 0
  int result_value;
};

enum { OPTSCAN_NO_ARG = 0, OPTSCAN_REQUIRED_ARG = 1, OPTSCAN_OPTIONAL_ARG = 2 };

// Index of the next element to scan; 0 restarts the scanner at element 1.
extern int optscan_index;
// Argument of the option just returned (or the non-option with code 1, or the
// name after -W with code 'W'); null when there is none.
extern char *optscan_arg;
// When non-zero, every error prints one message to standard error.
extern int optscan_report_errors;
// The option character or result value behind the last error; 0 after an
// unrecognised or ambiguous long option.
extern int optscan_bad_option;

// Returns -1 when the options end, 1 for a non-option in return-in-order
// mode, an option character, a row's result value (0 when stored), '?' or
// ':' on errors, 'W' for -W with an unknown name. May reorder argv.
int optscan_scan(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                 int *row_index, int long_only);
int optscan_next_short(int argc, char **argv, const char *option_string);
int optscan_next_long(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                      int *row_index);
int optscan_next_long_only(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                           int *row_index);
