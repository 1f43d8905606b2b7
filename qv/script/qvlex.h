// The script scanner: lexical modes, the stack of nested inputs (script files
// and strings) and the position that messages print.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qv/script/qvtokens.h"

// Lexical modes, in the order of their numbers.
enum scan_mode : int {
  MODE_INITIAL = 0,
  MODE_SCRIPT = 1,
  MODE_INPUT_LIST = 2,
  MODE_EXPRESSION = 3,
  MODE_COMBINED = 4,
  MODE_DEFSYM = 5,
  MODE_MRI = 6,
  MODE_VERSION_START = 7,
  MODE_VERSION_SCRIPT = 8,
  MODE_VERSION_NODE = 9,
};

// What the next call of `yylex` starts with.
enum script_input_request : int {
  SCRIPT_INPUT_NONE = 0,
  SCRIPT_INPUT_SCRIPT = 1,
  SCRIPT_INPUT_MRI = 2,
  SCRIPT_INPUT_VERSION = 3,
  SCRIPT_INPUT_DYNAMIC_LIST = 4,
  SCRIPT_INPUT_DEFSYM = 5,
};

inline constexpr unsigned SCAN_MAX_INPUT_DEPTH = 10;

extern int script_input_kind;
extern unsigned scan_line_number;
extern unsigned scan_input_depth;
// Set while a file of unrecognised format is read as a linker script.
extern bool scan_assumed_script;

// Returns the next token code (0 at the end of all input) and sets `yylval`.
// Token texts come from the statement object stack and live for the run:
// they are never freed.
int yylex();

void scan_push_file(FILE *stream, const char *name, bool sysrooted);
void scan_push_string(const char *text, const char *name, unsigned first_line);

void scan_enter_script();
void scan_enter_input_list();
void scan_enter_expression();
void scan_enter_combined();
void scan_enter_defsym();
void scan_enter_mri();
void scan_enter_version_start();
void scan_enter_version_script();
void scan_pop_mode();

// The name of the innermost open input; with none open, of the last outermost one.
const char *scan_input_name();
