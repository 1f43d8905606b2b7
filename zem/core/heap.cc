// Heap allocation for library code that must report exhaustion as an error
// instead of ending the program.
#include "zem/core/heap.h"

#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "zem/core/errors.h"

namespace {

// A size that is negative as a signed number is a caller's overflow.
bool size_is_bad(int64_t size) { return size < 0; }

void *fail() {
  zem_set_error(ZEM_ERR_NO_MEMORY);
  return nullptr;
}

}  // namespace

void *zem_heap_alloc(int64_t size) {
  if (size_is_bad(size)) return fail();
  void *block = malloc(static_cast<size_t>(size));
  // malloc may return null for zero bytes, so that case is not an error and callers cannot take
  // every null for a failure.
  if (block == nullptr && size != 0) return fail();
  host_huge_pages_for_heap_growth();
  return block;
}

void *zem_heap_zalloc(int64_t size) {
  void *block = zem_heap_alloc(size);
  if (block != nullptr) memset(block, 0, static_cast<size_t>(size));
  return block;
}

void *zem_heap_alloc_array(uint64_t count, uint64_t size) {
  // The check keeps the product within 32 bits, so the cast cannot turn it negative: 0x20000 items
  // of 0x8000 bytes make 2^32 and are refused.
  if (zem_array_size_overflows(count, size)) return fail();
  return zem_heap_alloc(static_cast<int64_t>(count * size));
}

void *zem_heap_zalloc_array(uint64_t count, uint64_t size) {
  if (zem_array_size_overflows(count, size)) return fail();
  return zem_heap_zalloc(static_cast<int64_t>(count * size));
}

// After a failure the old block is untouched and still the caller's to free.
void *zem_heap_realloc(void *block, int64_t size) {
  if (block == nullptr) return zem_heap_alloc(size);
  if (size_is_bad(size)) return fail();
  void *grown = realloc(block, static_cast<size_t>(size));
  if (grown == nullptr && size != 0) return fail();
  return grown;
}

void *zem_heap_realloc_array(void *block, uint64_t count, uint64_t size) {
  if (zem_array_size_overflows(count, size)) return fail();
  return zem_heap_realloc(block, static_cast<int64_t>(count * size));
}

void *zem_heap_realloc_or_free(void *block, int64_t size) {
  void *grown = zem_heap_realloc(block, size);
  // Frees the old block on failure, a negative size included, so a caller may overwrite its only
  // pointer with the result. Size zero is left out because realloc may already have freed the
  // block.
  if (grown == nullptr && size != 0) free(block);
  return grown;
}
