/*
 * Wraps the C allocator so that a caller gets a usable block or the process ends. A failed request
 * goes to checked_alloc_fail, which reports the size and leaves through exitlist_exit, so
 * registered clean-up functions still run. The duplicating functions build on checked_malloc and
 * inherit that guarantee; errno_text stands apart and shares no state with them.
 */
#include "support/checked_alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"

const char *checked_alloc_program_name = "";

void checked_alloc_set_program_name(const char *name) { checked_alloc_program_name = name; }

void checked_alloc_fail(std::size_t size) {
  const char *name = checked_alloc_program_name;
  std::fprintf(stderr, "\n%s%sout of memory allocating %zu bytes\n", name, *name != '\0' ? ": " : "", size);
  exitlist_exit(1);
}

void *checked_malloc(std::size_t size) {
  if (size == 0) size = 1;
  void *block = std::malloc(size);
  if (block == nullptr) checked_alloc_fail(size);
  host_huge_pages_for_heap_growth();
  return block;
}

void *checked_calloc(std::size_t count, std::size_t size) {
  // Both factors become 1, so 0 items of 24 bytes request one byte, not 24.
  if (count == 0 || size == 0) count = size = 1;
  void *block = std::calloc(count, size);
  if (block == nullptr) {
    std::size_t total;
    // A product that does not fit is reported as the largest size.
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    checked_alloc_fail(total);
  }
  return block;
}

void *checked_realloc(void *block, std::size_t size) {
  if (size == 0) size = 1;
  void *result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (result == nullptr) checked_alloc_fail(size);
  return result;
}

void *checked_memdup(const void *source, std::size_t copy_length, std::size_t block_size) {
  char *block = static_cast<char *>(checked_malloc(block_size));
  // memcpy needs valid pointers even for length 0, so the test lets source be null when nothing is
  // copied.
  if (copy_length != 0) std::memcpy(block, source, copy_length);
  if (block_size > copy_length) std::memset(block + copy_length, 0, block_size - copy_length);
  return block;
}

char *checked_strdup(const char *text) {
  std::size_t length = std::strlen(text) + 1;
  return static_cast<char *>(checked_memdup(text, length, length));
}

const char *errno_text(int number) {
  // Only the description proper: no invented "Unknown error" text.
  const char *text = strerrordesc_np(number);
  if (text != nullptr) return text;
  // Shared by all calls: a later undocumented number overwrites the text returned earlier.
  static char buffer[40];
  std::snprintf(buffer, sizeof buffer, "undocumented error #%d", number);
  return buffer;
}
