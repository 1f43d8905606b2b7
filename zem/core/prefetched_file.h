// The bytes of an input file, mapped when a worker looked at it ahead of
// need or when the main thread opened it, with the identity of the file
// they are of: every read of the file is served from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host.h"

struct stat;

class zem_recognized_ahead;

struct zem_byte_range {
  uint64_t start;
  uint64_t length;
};

class zem_prefetched_file;

// Where a worker looking at a file ahead reads its bytes: in its mapping
// when it has one, in the file otherwise.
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

// The ranges of a file that the main thread is sure to read, chosen from
// the file's own bytes; none when the file is of no known kind.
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

// A whole input file mapped read-only: reads of it are copies from memory,
// on the main thread and on the workers alike, however many of them read
// it. Shared by whoever reads it, so that it outlives the handle while a
// worker still reads.
class zem_file_view {
 public:
  // Null when the host cannot map the file (or it is empty). With
  // `prepared`, its pages are all mapped at once.
  static std::shared_ptr<const zem_file_view> map(int descriptor, uint64_t size, bool prepared = false);
  // Takes over the mapping at `start`.
  zem_file_view(const void *start, uint64_t size) : bytes_(static_cast<const uint8_t *>(start)), size_(size) {}
  ~zem_file_view();
  zem_file_view(const zem_file_view &) = delete;
  zem_file_view &operator=(const zem_file_view &) = delete;

  const uint8_t *bytes() const { return bytes_; }
  uint64_t size() const { return size_; }
  // Copies `count` bytes at `at` when the file holds them all; false
  // (nothing copied) otherwise.
  bool copy(uint64_t at, void *buffer, int64_t count) const;
  // The `count` bytes at `at` where they lie in the mapping; null when the
  // file does not hold them all.
  const uint8_t *window(uint64_t at, uint64_t count) const;

 private:
  const uint8_t *bytes_;
  uint64_t size_;
};

class zem_prefetched_file {
 public:
  // Maps the file behind `descriptor` and prepares the ranges `plan` chooses
  // of it, so that the main thread's first reads of them find them mapped,
  // with what `digest` learns of it; null when it is no regular file, the
  // plan is empty, or the file changes while it is looked at.
  static std::unique_ptr<zem_prefetched_file> read(int descriptor, zem_prefetch_planner plan,
                                                   zem_prefetch_digester digest = nullptr);
  // Maps the regular file behind `descriptor`, which the main thread has
  // just opened as `identity` and nobody read ahead; null when the host
  // cannot map it.
  static std::unique_ptr<zem_prefetched_file> map(int descriptor, const host_file_identity &identity,
                                                  bool prepared = false);

  zem_prefetched_file(const host_file_identity &identity, std::shared_ptr<const zem_file_view> view);
  // Stops reading the pages in and waits for the worker doing it: released
  // on the main thread.
  ~zem_prefetched_file();

  // Has a worker read in the pages of the bytes from `from` up to `to`, for
  // a file the main thread mapped itself and reads on from there (the
  // members of an archive), whose first reads of them then find them in.
  // Only what lies past the furthest byte asked for so far is read, once
  // there is enough of it to be worth waking a worker. The reading stops
  // when the file is released, or at a page that the file, shrunk
  // meanwhile, no longer holds. Nothing when the pool has no workers.
  void read_pages_ahead(uint64_t from, uint64_t to);

  const host_file_identity &identity() const { return identity_; }
  const std::shared_ptr<const zem_file_view> &view() const { return view_; }
  // The status of the file as the main thread opened it, which the mapping
  // keeps showing: asked for again, it need not be fetched from the host.
  // Null until the main thread opens the file.
  const struct stat *opened_status() const { return opened_status_.get(); }
  void set_opened_status(const struct stat &status);
  // Kept as long as the file: it holds next to nothing.
  const zem_prefetch_digest *digest() const { return digest_.get(); }
  // The file recognised ahead as well; null when it was not.
  zem_recognized_ahead *recognized() const { return recognized_.get(); }
  void set_recognized(std::unique_ptr<zem_recognized_ahead> recognized);
  // Drops the recognition once it is done with: it holds two copies of the
  // handle as the worker found and left it, for as long as the file.
  void release_finished_recognition();
  // Whether the main thread took over a recognition made ahead.
  bool recognition_taken_over() const;

  bool copy(uint64_t at, void *buffer, int64_t count) const { return view_->copy(at, buffer, count); }

 private:
  host_file_identity identity_;
  std::shared_ptr<const zem_file_view> view_;
  std::unique_ptr<struct stat> opened_status_;
  std::unique_ptr<zem_prefetch_digest> digest_;
  std::unique_ptr<zem_recognized_ahead> recognized_;
  bool recognition_taken_over_ = false;  // by a recognition since released
  struct page_reading;
  std::unique_ptr<page_reading> page_reading_;
  uint64_t pages_asked_to_ = 0;  // the end of the furthest range asked for
};
