// Many short pieces written to a handle, gathered into blocks first: each
// write through the handle has its cost, and names and merged strings come
// a few bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zem/core/zemio.h"

class zem_gathered_writer {
 public:
  explicit zem_gathered_writer(zem_file *handle) : handle_(handle) {}
  zem_gathered_writer(const zem_gathered_writer &) = delete;
  zem_gathered_writer &operator=(const zem_gathered_writer &) = delete;

  // Writes at the handle's position, after what was put before; a piece
  // larger than a block goes out on its own. False when a write failed.
  bool put(const void *data, size_t count) {
    if (count > sizeof block_)
      return flush() && zem_write_bytes(data, static_cast<int64_t>(count), handle_) ==
                            static_cast<int64_t>(count);
    if (used_ + count > sizeof block_ && !flush()) return false;
    memcpy(block_ + used_, data, count);
    used_ += count;
    return true;
  }

  // Writes out what is gathered; also needed after the last piece.
  bool flush() {
    const auto count = static_cast<int64_t>(used_);
    used_ = 0;
    return count == 0 || zem_write_bytes(block_, count, handle_) == count;
  }

 private:
  zem_file *handle_;
  size_t used_ = 0;
  uint8_t block_[32 * 1024];
};
