// The library's error state, its message and assertion handlers, and
// internal aborts.
#include <libintl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/checked_alloc.h"
#include "support/tentative_work.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"

namespace {

constexpr const char *kErrorMessages[] = {
    "No error",
    "System call error",
    "Invalid zem target",
    "File in wrong format",
    "Archive object file in wrong format",
    "Invalid operation",
    "Memory exhausted",
    "No symbols",
    "Archive has no index; run tobrex to add one",
    "No more archived files",
    "Malformed archive",
    "DSO missing from command line",
    "File format not recognized",
    "File format is ambiguous",
    "Section has no contents",
    "Nonrepresentable section on output",
    "Symbol needs debug section which does not exist",
    "Bad value",
    "File truncated",
    "File too big",
    "Error reading %s: %s",
    "#<Invalid error code>",
};

zem_error_code current_error = ZEM_ERR_NONE;
zem_file *error_input = nullptr;
zem_error_code error_inner = ZEM_ERR_NONE;
const char *message_program_name = nullptr;
std::string input_error_text;

// The expansion buffer of %A and %B holds this many characters.
constexpr size_t kMessageBuffer = 1000;

// The text of a %B argument: "archive(member)" for a member of an ordinary
// archive, else the handle's own name.
std::string handle_text(const zem_file *handle) {
  if (handle == nullptr) ZEM_ABORT("zem/zem", "error_handler_internal");
  const zem_file *archive = handle->containing_archive;
  if (archive != nullptr && !archive->is_thin_archive)
    return std::string(archive->file_name ? archive->file_name : "") + "(" +
           (handle->file_name ? handle->file_name : "") + ")";
  return handle->file_name ? handle->file_name : "";
}

// The text of a %A argument: the section's name, followed by the name of
// its group in brackets when it is a member of one.
std::string section_text(const zem_section_record *section) {
  if (section == nullptr) ZEM_ABORT("zem/zem", "error_handler_internal");
  std::string text = section->name ? section->name : "";
  if (const char *group = zem_section_group_name(section)) text += std::string("[") + group + "]";
  return text;
}

void error_handler_internal(const char *format, va_list args) {
  fflush(stdout);
  fprintf(stderr, "%s: ", message_program_name ? message_program_name : "ZEM");

  const size_t format_length = strlen(format);
  if (format_length >= kMessageBuffer) exitlist_exit(1);
  // What is left of the buffer for expanded text.
  size_t budget = kMessageBuffer - 1 - format_length;
  std::string expanded;
  const char *copied_to = format;
  bool any = false;
  for (const char *p = format; (p = strchr(p, '%')) != nullptr;) {
    if (p[1] == '\0') break;
    if (p[1] != 'A' && p[1] != 'B') {
      p += 2;
      continue;
    }
    expanded.append(copied_to, p);
    any = true;
    if (budget == 0) {
      expanded += "**";
    } else {
      std::string text = p[1] == 'B' ? handle_text(va_arg(args, zem_file *))
                                     : section_text(va_arg(args, zem_section_record *));
      if (text.size() > budget) text.resize(budget);
      budget = budget + 2 - text.size();
      // Every '%' of the inserted text is doubled so that it prints as
      // itself; when the doubled text does not fit, it is cut from its end.
      const size_t room = text.size() + budget;
      size_t percents = static_cast<size_t>(std::count(text.begin(), text.end(), '%'));
      if (text.size() + percents > room) {
        while (text.size() + percents > room) {
          if (text.back() == '%') --percents;
          text.pop_back();
        }
        budget = 0;
      } else {
        budget -= percents;
      }
      std::string doubled;
      for (char c : text) {
        if (c == '%') doubled += '%';
        doubled += c;
      }
      expanded += doubled;
    }
    p += 2;
    copied_to = p;
  }
  if (any) {
    expanded += copied_to;
    vfprintf(stderr, expanded.c_str(), args);
  } else {
    vfprintf(stderr, format, args);
  }
  fputc('\n', stderr);
  fflush(stderr);
}

zem_error_handler error_handler = error_handler_internal;

void assert_to_error_handler(const char *format, const char *version, const char *file,
                             int line) {
  _zem_emit_message(format, version, file, line);
}

zem_assert_handler assert_handler = assert_to_error_handler;

}  // namespace

const char *zem_translate(const char *message) { return dgettext("zem", message); }

namespace {

// The error state of a thread working on a handle of its own, ahead of the
// main thread: it starts unknown, so reading it before setting it gives the
// work up, and it names no input.
struct private_error_state {
  bool active = false;
  bool known = false;
  zem_error_code code = ZEM_ERR_NONE;
};
thread_local private_error_state private_error;

void set_private_error(zem_error_code code) {
  if (code == ZEM_ERR_ON_INPUT) throw tentative_work_abandoned{};
  private_error.code = code;
  private_error.known = true;
}

zem_error_code private_error_code() {
  if (!private_error.known) throw tentative_work_abandoned{};
  return private_error.code;
}

}  // namespace

zem_private_error_scope::zem_private_error_scope() { private_error = {true, false, ZEM_ERR_NONE}; }

zem_private_error_scope::~zem_private_error_scope() { private_error = {}; }

void zem_private_error_scope::forget() { private_error.known = false; }

std::optional<zem_error_code> zem_private_error_scope::code() const {
  if (!private_error.known) return std::nullopt;
  return private_error.code;
}

void zem_set_error(zem_error_code code, zem_file *input, zem_error_code inner) {
  if (private_error.active) return set_private_error(code);
  tentative_work_checkpoint();
  current_error = code;
  if (code == ZEM_ERR_ON_INPUT) {
    if (inner >= ZEM_ERR_ON_INPUT) ZEM_ABORT("zem/zem", "zem_set_error");
    error_input = input;
    error_inner = inner;
  }
}

zem_error_code zem_current_error() {
  if (private_error.active) return private_error_code();
  return current_error;
}

zem_error_state zem_save_error() {
  if (private_error.active) return {private_error_code(), nullptr, ZEM_ERR_NONE};
  return {current_error, error_input, error_inner};
}

void zem_restore_error(const zem_error_state &state) {
  if (private_error.active) return set_private_error(state.code);
  current_error = state.code;
  error_input = state.input;
  error_inner = state.inner;
}

const char *zem_error_text(zem_error_code code) {
  if (code == ZEM_ERR_ON_INPUT) {
    const char *inner = zem_error_text(error_inner);
    const char *name = error_input && error_input->file_name ? error_input->file_name : "";
    const char *format = zem_translate(kErrorMessages[ZEM_ERR_ON_INPUT]);
    int length = snprintf(nullptr, 0, format, name, inner);
    if (length < 0) return inner;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    snprintf(text.data(), text.size(), format, name, inner);
    text.resize(static_cast<size_t>(length));
    input_error_text = std::move(text);
    return input_error_text.c_str();
  }
  if (code == ZEM_ERR_SYSTEM_CALL) return errno_text(errno);
  if (code < 0 || code >= ZEM_ERR_INVALID_ERROR_CODE)
    return zem_translate(kErrorMessages[ZEM_ERR_INVALID_ERROR_CODE]);
  return zem_translate(kErrorMessages[code]);
}

void zem_report_error(const char *prefix) {
  fflush(stdout);
  const char *text = zem_error_text(current_error);
  if (prefix != nullptr && *prefix != '\0')
    fprintf(stderr, "%s: %s\n", prefix, text);
  else
    fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

void _zem_emit_message(const char *format, ...) {
  tentative_work_checkpoint();
  va_list args;
  va_start(args, format);
  error_handler(format, args);
  va_end(args);
}

zem_error_handler zem_install_error_handler(zem_error_handler handler) {
  zem_error_handler previous = error_handler;
  error_handler = handler;
  return previous;
}

zem_assert_handler zem_install_assert_handler(zem_assert_handler handler) {
  zem_assert_handler previous = assert_handler;
  assert_handler = handler;
  return previous;
}

void zem_set_message_program_name(const char *name) { message_program_name = name; }

void _zem_report_assertion(const char *source_file, int line) {
  // The handler reports, and the program's handler may note the failure in
  // its own state: tentative work gives up before either.
  tentative_work_checkpoint();
  assert_handler(zem_translate("ZEM %s assertion fail %s:%d"), zem_version_text, source_file,
                 line);
}

void _zem_internal_abort(const char *source_file, int line, const char *function) {
  if (function != nullptr)
    _zem_emit_message(zem_translate("ZEM %s internal error, aborting at %s:%d in %s\n"),
                      zem_version_text, source_file, line, function);
  else
    _zem_emit_message(zem_translate("ZEM %s internal error, aborting at %s:%d\n"),
                      zem_version_text, source_file, line);
  _zem_emit_message(zem_translate("Please report this bug.\n"));
  fflush(stderr);
  // Through the exit list, so that the program's clean-up (removing a
  // partial output, above all) runs as for any other failure.
  exitlist_exit(1);
}

void _zem_warn_deprecated(const char *what, const char *file, int line, const char *function) {
  // One warning per calling function: the complemented addresses of the
  // function names already warned about are or-ed into a mask, and a name
  // whose complement adds no new bit stays silent.
  static uintptr_t seen_mask = 0;
  const uintptr_t complement = ~reinterpret_cast<uintptr_t>(function);
  if ((complement & ~seen_mask) == 0) return;
  fflush(stdout);
  if (function != nullptr)
    fprintf(stderr, zem_translate("Deprecated %s called at %s line %d in %s\n"), what, file, line,
            function);
  else
    fprintf(stderr, zem_translate("Deprecated %s called\n"), what);
  seen_mask |= complement;
}
