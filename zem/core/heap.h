// Heap allocation that records "Memory exhausted" in the library's error
// state and returns null instead of ending the program.
#pragma once

#include <cstdint>

void *zem_heap_alloc(int64_t size);
void *zem_heap_zalloc(int64_t size);
void *zem_heap_alloc_array(uint64_t count, uint64_t size);
void *zem_heap_zalloc_array(uint64_t count, uint64_t size);
void *zem_heap_realloc(void *block, int64_t size);
void *zem_heap_realloc_array(void *block, uint64_t count, uint64_t size);
void *zem_heap_realloc_or_free(void *block, int64_t size);

// True when count × size would pass 32 bits (the array allocators' check).
inline bool zem_array_size_overflows(uint64_t count, uint64_t size) {
  return (count >= 0x10000 || size >= 0x10000) && size != 0 && count > 0xFFFFFFFFu / size;
}
