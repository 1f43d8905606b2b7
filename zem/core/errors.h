// The library's error state and its diagnostics: the global error code that
// failing operations leave behind, the replaceable message and assertion
// handlers, and internal aborts.
#pragma once

#include <cstdarg>
#include <optional>

struct zem_file;

enum zem_error_code : int {
  ZEM_ERR_NONE = 0,
  ZEM_ERR_SYSTEM_CALL,
  ZEM_ERR_INVALID_TARGET,
  ZEM_ERR_WRONG_FORMAT,
  ZEM_ERR_WRONG_OBJECT_FORMAT,
  ZEM_ERR_INVALID_OPERATION,
  ZEM_ERR_NO_MEMORY,
  ZEM_ERR_NO_SYMBOLS,
  ZEM_ERR_NO_ARMAP,
  ZEM_ERR_NO_MORE_ARCHIVED_FILES,
  ZEM_ERR_MALFORMED_ARCHIVE,
  ZEM_ERR_MISSING_DSO,
  ZEM_ERR_FILE_NOT_RECOGNIZED,
  ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED,
  ZEM_ERR_NO_CONTENTS,
  ZEM_ERR_NONREPRESENTABLE_SECTION,
  ZEM_ERR_NO_DEBUG_SECTION,
  ZEM_ERR_BAD_VALUE,
  ZEM_ERR_FILE_TRUNCATED,
  ZEM_ERR_FILE_TOO_BIG,
  ZEM_ERR_ON_INPUT,
  ZEM_ERR_INVALID_ERROR_CODE,
};

// Prints a library message: (format, argument list). The default handler
// expands %A (a section) and %B (a handle), whose arguments come first.
using zem_error_handler = void (*)(const char *format, va_list args);
// Reports an assertion failure: (format, version text, source file, line).
using zem_assert_handler = void (*)(const char *format, const char *version,
                                    const char *source_file, int line);

// The library's version text, shown in assertion and abort messages.
inline constexpr const char *zem_version_text = "(VOK Orvakit) 1.0";

// Looks a message up in the library's catalog domain "zem".
const char *zem_translate(const char *message);

// Stores the error code; for ZEM_ERR_ON_INPUT also the input and inner code.
void zem_set_error(zem_error_code code, zem_file *input = nullptr,
                   zem_error_code inner = ZEM_ERR_NONE);
zem_error_code zem_current_error();
// The whole error state, to put back after work that may change it.
struct zem_error_state {
  zem_error_code code;
  zem_file *input;
  zem_error_code inner;
};
zem_error_state zem_save_error();
void zem_restore_error(const zem_error_state &state);

// While it lives, the calling thread (a worker doing work ahead of the main
// thread on a handle of its own) keeps an error state of its own: one that
// starts unknown, so that work reading it before setting it, or setting an
// error on an input, is given up (tentative_work_abandoned).
class zem_private_error_scope {
 public:
  zem_private_error_scope();
  ~zem_private_error_scope();
  zem_private_error_scope(const zem_private_error_scope &) = delete;
  zem_private_error_scope &operator=(const zem_private_error_scope &) = delete;
  // Makes the state unknown again, for a step that must not depend on the last.
  void forget();
  // The code set last; none while it is unknown.
  std::optional<zem_error_code> code() const;
};
// The message of a code. The text lives until the next call.
const char *zem_error_text(zem_error_code code);
// Prints "PREFIX: TEXT" (or just the text) of the current error to stderr.
void zem_report_error(const char *prefix);

// Prints a library message through the error handler. Callers pass the
// format already looked up in the "zem" catalog (zem_translate).
void _zem_emit_message(const char *format, ...);
zem_error_handler zem_install_error_handler(zem_error_handler handler);
zem_assert_handler zem_install_assert_handler(zem_assert_handler handler);
void zem_set_message_program_name(const char *name);

void _zem_report_assertion(const char *source_file, int line);
[[noreturn]] void _zem_internal_abort(const char *source_file, int line,
                                      const char *function);
// Warns on standard error, once per calling function, that an operation
// kept for old callers was used.
void _zem_warn_deprecated(const char *what, const char *file, int line, const char *function);

// Internal consistency checks; the source names the library file.
#define ZEM_ASSERT(source, condition)                                \
  do {                                                               \
    if (!(condition)) _zem_report_assertion((source), __LINE__);     \
  } while (0)
#define ZEM_ABORT(source, function) _zem_internal_abort((source), __LINE__, (function))
