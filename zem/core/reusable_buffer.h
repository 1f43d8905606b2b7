// A buffer kept from one use to the next and grown to the largest size asked
// for, for tables read one after another: the pages are faulted in once
// instead of at every fresh allocation.
#pragma once

#include <cstdint>

class reusable_buffer {
 public:
  reusable_buffer() = default;
  reusable_buffer(const reusable_buffer &) = delete;
  reusable_buffer &operator=(const reusable_buffer &) = delete;
  ~reusable_buffer();

  // Room for at least size bytes, with undefined contents; what an earlier
  // call returned is no longer valid. Null, with the error recorded as
  // zem_heap_alloc does, when it cannot grow (the old room is kept).
  void *room(uint64_t size);

 private:
  void *data_ = nullptr;
  uint64_t size_ = 0;
};
