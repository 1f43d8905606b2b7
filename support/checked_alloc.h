// Allocation that never returns null (running out of memory ends the
// program), the exit list of clean-up functions, and error-number texts.
#pragma once

#include <cstddef>

// Prefix of the out-of-memory message; the program's invocation name once set.
extern const char *checked_alloc_program_name;
// Stores the pointer itself, not a copy.
void checked_alloc_set_program_name(const char *name);

// Requests for 0 bytes are made as requests for 1 byte, so the results are
// always distinct, usable and never null.
void *checked_malloc(std::size_t size);
void *checked_calloc(std::size_t count, std::size_t size);
void *checked_realloc(void *block, std::size_t size);
// A block of block_size bytes (>= copy_length): the copied bytes, then zeros.
void *checked_memdup(const void *source, std::size_t copy_length, std::size_t block_size);
char *checked_strdup(const char *text);

// Prints "out of memory allocating N bytes" and ends the program with status 1.
[[noreturn]] void checked_alloc_fail(std::size_t size);

using exitlist_fn = void (*)();
// Set to exitlist_run by the first registration; exitlist_exit calls it.
extern void (*exitlist_exit_hook)();
// 0, or -1 when the list could not grow (the function is not registered).
int exitlist_register(exitlist_fn function);
// Calls every registered function once, newest first.
void exitlist_run();
// Runs the exit list (each function once, even when one of them exits again)
// and ends the process with the status.
[[noreturn]] void exitlist_exit(int status);

// The host's text for an error number, or "undocumented error #N".
const char *errno_text(int number);
