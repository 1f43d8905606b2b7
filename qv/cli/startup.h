// The pieces of the program's start-up and shut-down that `qv_main` runs in
// order: the library handlers, the exit clean-up, the sysroot, the choice of
// emulation, the main script, and the last steps of a run.
#pragma once

#include <cstdarg>

#include "zem/core/errors.h"

// The library's assertion and error handlers: they mark the link failed as
// needed and pass the report on to the handlers they replaced, kept here.
extern zem_assert_handler qv_previous_assert_handler;
extern zem_error_handler qv_previous_error_handler;
void link_assert_handler(const char *format, const char *version, const char *source_file,
                         int line);
void link_error_handler(const char *format, va_list args);
void qv_install_library_handlers();
// Lets the library's open-file cache keep as many inputs open as the process
// may hold.
void qv_widen_open_file_cache();

// Closes cached files, runs the plugins' clean-up and deletes the output of a
// link that did not succeed.
void link_exit_cleanup();
// Deletes the output of a link that dies of a fault (a crash): called from
// a signal handler.
void link_fault_cleanup();

// The built-in sysroot relocated against the program's location, when it
// names a directory; null otherwise.
char *probe_builtin_sysroot(const char *program_dir);
// Sets `qv_sysroot` (the first --sysroot= argument, else the built-in one) and
// its canonical form.
void qv_find_sysroot(int argc, char **argv);

// The emulation named by the -m arguments (the last one wins), else
// `default_name`. Fatal when -m is the last argument.
const char *qv_choose_emulation_name(int argc, char **argv, const char *default_name);

// Reads the main linker script unless one came from the command line.
void qv_read_main_script();
// Under --verbose: prints the linker script in use.
void qv_print_script_in_use();

// Copies the output to NAME.exe (unless it already ends in .exe or .dll).
// A copy that cannot be written completely is removed and ends the program
// with status 1.
void qv_force_exe_suffix_copy(const char *output_name);

// Under --stats: the processor time the link took.
void qv_print_stats();
