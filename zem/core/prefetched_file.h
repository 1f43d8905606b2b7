// The bytes of an input file read ahead of need by a worker, with the
// identity of the file they were read from: reads of the file that they
// hold are served from memory instead of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host.h"

class zem_recognized_ahead;

struct zem_byte_range {
  uint64_t start;
  uint64_t length;
};

// The ranges of a file worth reading ahead, chosen from the file's own
// bytes through the descriptor; none when the file is of no known kind.
using zem_prefetch_planner = std::vector<zem_byte_range> (*)(int descriptor, uint64_t file_size);

// What a worker learnt of a file besides its bytes, for the format that
// reads the file (facts about tables the main thread then need not read).
class zem_prefetch_digest {
 public:
  virtual ~zem_prefetch_digest() = default;
};

// Learns it through the descriptor of the file being read ahead; null:
// nothing worth keeping.
using zem_prefetch_digester = std::unique_ptr<zem_prefetch_digest> (*)(int descriptor,
                                                                       uint64_t file_size);

class zem_prefetched_file {
 public:
  // Reads the planned ranges of the file behind `descriptor`, and what
  // `digest` learns of it; null when it is no regular file, the plan is
  // empty, the file reads short or changes while it is read.
  static std::unique_ptr<zem_prefetched_file> read(int descriptor, zem_prefetch_planner plan,
                                                   zem_prefetch_digester digest = nullptr);

  zem_prefetched_file(const host_file_identity &identity, std::vector<zem_byte_range> ranges);
  ~zem_prefetched_file();

  const host_file_identity &identity() const { return identity_; }
  // Kept as long as the file: it holds next to nothing.
  const zem_prefetch_digest *digest() const { return digest_.get(); }
  uint64_t bytes_held() const { return length_; }
  // The file recognised ahead as well; null when it was not.
  zem_recognized_ahead *recognized() const { return recognized_.get(); }
  void set_recognized(std::unique_ptr<zem_recognized_ahead> recognized);

  // Copies `count` bytes at `at` when one held range covers them all; false
  // (nothing copied) otherwise.
  bool copy(uint64_t at, void *buffer, int64_t count) const;

  // Makes the bytes serve the file's loading only; the phases after it then
  // read the file itself.
  void keep_for_loading_only() { loading_only_ = true; }
  // Tells that the file's loading is over.
  void loading_done();

 private:
  struct held_range {
    uint64_t start;
    uint64_t length;
    uint64_t offset;  // where its bytes start in `bytes_`
  };

  host_file_identity identity_;
  std::vector<held_range> ranges_;  // in file order, apart from one another
  uint64_t length_ = 0;
  bool loading_only_ = false;
  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<zem_prefetch_digest> digest_;
  std::unique_ptr<zem_recognized_ahead> recognized_;
};
