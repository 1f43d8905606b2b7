// The bytes of an input file read ahead of need by a worker, with the
// identity of the file they were read from: reads of the file that they
// hold are served from memory instead of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host.h"

struct zem_byte_range {
  uint64_t start;
  uint64_t length;
  // Read only while the file loads: such bytes go when the next input opens.
  bool loading_only = false;
};

// The ranges of a file worth reading ahead, chosen from the file's own
// bytes through the descriptor; none when the file is of no known kind.
using zem_prefetch_planner = std::vector<zem_byte_range> (*)(int descriptor, uint64_t file_size);

class zem_prefetched_file {
 public:
  // Reads the planned ranges of the file behind `descriptor`; null when it
  // is no regular file, the plan is empty or the file reads short.
  static std::unique_ptr<zem_prefetched_file> read(int descriptor, zem_prefetch_planner plan);

  zem_prefetched_file(const host_file_identity &identity, std::vector<zem_byte_range> ranges);

  const host_file_identity &identity() const { return identity_; }
  uint64_t bytes_held() const { return length_; }

  // Copies `count` bytes at `at` when one held range covers them all; false
  // (nothing copied) otherwise.
  bool copy(uint64_t at, void *buffer, int64_t count) const;

  // The bytes held for the phases after loading.
  uint64_t bytes_kept_past_loading() const { return kept_length_; }
  // Makes every byte held one that only loading reads.
  void keep_nothing_past_loading() { keep_nothing_ = true; }
  // Drops the bytes that only the file's loading reads.
  void release_loading_bytes();

 private:
  struct held_range {
    uint64_t start;
    uint64_t length;
    bool loading_only;
    uint64_t offset;  // where its bytes start in `bytes_` or `loading_bytes_`
  };

  uint8_t *bytes_of(const held_range &r) const {
    return (r.loading_only ? loading_bytes_ : bytes_).get() + r.offset;
  }

  host_file_identity identity_;
  std::vector<held_range> ranges_;  // sorted by start
  uint64_t length_ = 0;
  uint64_t kept_length_ = 0;  // the bytes of `bytes_`
  bool keep_nothing_ = false;
  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<uint8_t[]> loading_bytes_;
};
