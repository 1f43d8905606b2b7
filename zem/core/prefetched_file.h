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

class zem_prefetched_file;

// Where a worker reading a file ahead looks at its bytes: in what it has
// already read of the file when that covers them, in the file otherwise,
// so that a step after the reading does not read the same bytes again.
class zem_prefetch_source {
 public:
  zem_prefetch_source(int descriptor, uint64_t file_size, const zem_prefetched_file *held = nullptr)
      : descriptor_(descriptor), file_size_(file_size), held_(held) {}
  uint64_t file_size() const { return file_size_; }
  // Reads all `count` bytes at `at`; false when the file holds fewer.
  bool read(void *buffer, uint64_t count, uint64_t at) const;

 private:
  int descriptor_;
  uint64_t file_size_;
  const zem_prefetched_file *held_;
};

// The ranges of a file worth reading ahead, chosen from the file's own
// bytes; none when the file is of no known kind.
using zem_prefetch_planner = std::vector<zem_byte_range> (*)(const zem_prefetch_source &file);

// What a worker learnt of a file besides its bytes, for the format that
// reads the file (facts about tables the main thread then need not read).
class zem_prefetch_digest {
 public:
  virtual ~zem_prefetch_digest() = default;
};

// Learns it from the file being read ahead, once its planned ranges are
// read; null: nothing worth keeping.
using zem_prefetch_digester = std::unique_ptr<zem_prefetch_digest> (*)(const zem_prefetch_source &file);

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
