// Script messages go to the message formatter's error channel, which prints
// input statements and script positions with the printers installed here.
#include "qv/script/qvlang_report.h"

#include <cstdio>

#include "qv/msg/msg_objects.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlex.h"
#include "support/filenames.h"
#include "zem/core/file.h"

// Sends script messages to standard error through the message formatter, flushing standard output
// first so that earlier output comes before them. The formatter calls back into the two printers
// here for input statements and script positions, so lang_install_message_printers has to run
// before a message needs either.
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

namespace {

// An archive member prints as "(archive)name". Other inputs print their name, followed by the file
// name in brackets if the two differ.
void print_input_node(FILE *stream, const lang_input_node *node) {
  bool member = node->file != nullptr && msg_is_member_of_real_archive(node->file);
  if (member) std::fprintf(stream, "(%s)", node->file->containing_archive->file_name);
  std::fputs(node->sym_name, stream);
  if (!member && fname_compare(node->sym_name, node->file_name) != 0)
    std::fprintf(stream, " (%s)", node->file_name);
}

void print_script_position(FILE *stream, const exp_node *node) {
  // Without a node the position is the scanner's current one. A node carries its own, since the
  // scanner may have read on by the time it is evaluated.
  const char *file = node ? node->file : scan_input_name();
  unsigned line = node ? node->line : scan_line_number;
  if (file) std::fprintf(stream, "%s:%u", file, line);
}

}  // namespace

void lang_install_message_printers() {
  msg_script_objects = {print_input_node, print_script_position};
}
