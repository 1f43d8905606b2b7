// Script messages go to the message formatter's error channel.
#include "qv/qvlang_report.h"

#include <cstdio>

#include "qv/qvmsg.h"

void lang_report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fflush(stdout);
  msg_vformat(stderr, format, args, true);
  va_end(args);
  std::fflush(stderr);
}

void lang_internal_error(const char *file, int line) { msg_internal_error(file, line); }

void lang_abort(const char *file, int line, const char *function) { msg_abort(file, line, function); }
