#include "zem/core/reusable_buffer.h"

#include <cstdlib>

#include "zem/core/heap.h"

reusable_buffer::~reusable_buffer() { free(data_); }

void *reusable_buffer::room(uint64_t size) {
  if (size <= size_ && data_ != nullptr) return data_;
  // The contents need not survive, so a fresh block spares realloc's copy.
  void *grown = zem_heap_alloc(static_cast<int64_t>(size != 0 ? size : 1));
  if (grown == nullptr) return nullptr;
  free(data_);
  data_ = grown;
  size_ = size;
  return data_;
}
