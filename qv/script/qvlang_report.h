// The one place through which the script reader, the expressions and the
// statement builders send their messages, in the message formatter's
// directive language (%P, %S, %F, %X, ...).
#pragma once

#include <cstdarg>

void lang_report(const char *format, ...);
// "%F%P: internal error %s %d\n" for a consistency check that failed.
[[noreturn]] void lang_internal_error(const char *file, int line);
// "%P: internal error: aborting at %s:%d in %s\n", then exit status 1.
[[noreturn]] void lang_abort(const char *file, int line, const char *function);

// Lets the message formatter print input statements (%I) and script
// positions (%S).
void lang_install_message_printers();
