#include "zem/core/prefetched_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/stat.h>

#include "support/work_pool.h"
#include "zem/core/recognition_ahead.h"

namespace {

// Files up to this size are prepared whole when they are mapped ahead.
constexpr uint64_t kPreparedWhole = uint64_t{256} << 10;
// Pages are read in on a worker this much at a time at least: less is not
// worth waking one for.
constexpr uint64_t kLeastReadAhead = uint64_t{128} << 10;

}  // namespace

struct zem_prefetched_file::page_reading {
  std::atomic<bool> stop{false};    // the file is released
  std::atomic<bool> shrunk{false};  // a read met its new end
  task_group reader;
};

std::shared_ptr<const zem_file_view> zem_file_view::map(int descriptor, uint64_t size, bool prepared) {
  const void *start = host_map_file_view(descriptor, size, prepared);
  if (start == nullptr) return nullptr;
  return std::make_shared<const zem_file_view>(start, size);
}

zem_file_view::~zem_file_view() { host_unmap_file_view(bytes_, size_); }

bool zem_file_view::copy(uint64_t at, void *buffer, int64_t count) const {
  if (count <= 0) return count == 0;
  if (at > size_ || static_cast<uint64_t>(count) > size_ - at) return false;
  std::memcpy(buffer, bytes_ + at, static_cast<size_t>(count));
  return true;
}

const uint8_t *zem_file_view::window(uint64_t at, uint64_t count) const {
  if (at > size_ || count > size_ - at) return nullptr;
  return bytes_ + at;
}

zem_prefetched_file::zem_prefetched_file(const host_file_identity &identity,
                                         std::shared_ptr<const zem_file_view> view)
    : identity_(identity), view_(std::move(view)) {}

zem_prefetched_file::~zem_prefetched_file() {
  if (page_reading_ != nullptr) {
    page_reading_->stop.store(true, std::memory_order_relaxed);
    page_reading_->reader.wait();
  }
}

void zem_prefetched_file::read_pages_ahead(uint64_t from, uint64_t to) {
  to = std::min(to, view_->size());
  from = std::max(from, pages_asked_to_);
  if (from >= to || (to - from < kLeastReadAhead && to < view_->size())) return;
  if (work_pool::shared().workers() == 0) return;
  pages_asked_to_ = to;
  if (page_reading_ == nullptr) page_reading_ = std::make_unique<page_reading>();
  work_pool::shared().run(page_reading_->reader, [reading = page_reading_.get(), view = view_.get(), from, to] {
    if (!reading->stop.load(std::memory_order_relaxed) && !reading->shrunk.load(std::memory_order_relaxed) &&
        !host_prepare_file_view(view->bytes(), from, to - from))
      reading->shrunk.store(true, std::memory_order_relaxed);
  });
}

void zem_prefetched_file::set_opened_status(const struct stat &status) {
  opened_status_ = std::make_unique<struct stat>(status);
}

void zem_prefetched_file::set_recognized(std::unique_ptr<zem_recognized_ahead> recognized) {
  recognized_ = std::move(recognized);
}

bool zem_prefetched_file::recognition_taken_over() const {
  return recognition_taken_over_ || (recognized_ != nullptr && recognized_->taken_over());
}

void zem_prefetched_file::release_finished_recognition() {
  if (recognized_ == nullptr || !recognized_->finished()) return;
  recognition_taken_over_ = recognized_->taken_over();
  recognized_.reset();
}

std::unique_ptr<zem_prefetched_file> zem_prefetched_file::map(int descriptor, const host_file_identity &identity,
                                                             bool prepared) {
  std::shared_ptr<const zem_file_view> view =
      zem_file_view::map(descriptor, static_cast<uint64_t>(identity.size), prepared);
  if (view == nullptr) return nullptr;
  return std::make_unique<zem_prefetched_file>(identity, std::move(view));
}

std::unique_ptr<zem_prefetched_file> zem_prefetched_file::read(int descriptor, zem_prefetch_planner plan,
                                                               zem_prefetch_digester digest) {
  const std::optional<host_file_identity> identity = host_regular_file_identity(descriptor);
  if (!identity) return nullptr;
  // A small file is mapped whole at once: that costs less than the faults
  // of its first reads.
  const bool small = static_cast<uint64_t>(identity->size) <= kPreparedWhole;
  std::unique_ptr<zem_prefetched_file> file = map(descriptor, *identity, small);
  if (file == nullptr) return nullptr;
  const zem_prefetch_source source(descriptor, static_cast<uint64_t>(identity->size), file.get());
  const std::vector<zem_byte_range> ranges = plan(source);
  if (ranges.empty()) return nullptr;
  // Read in here, the pages of the span of the ranges cost the worker what
  // their first touch would cost the main thread.
  const zem_file_view &view = *file->view_;
  uint64_t first = view.size(), end = 0;
  for (const zem_byte_range &r : ranges) {
    first = std::min(first, r.start);
    end = std::max(end, std::min(view.size(), r.start + r.length));
  }
  if (!small && first < end) host_prepare_file_view(view.bytes(), first, end - first);
  if (digest != nullptr) file->digest_ = digest(source);
  // A file written to while it was looked at is looked at again when it is
  // needed.
  if (host_regular_file_identity(descriptor) != identity) return nullptr;
  return file;
}

bool zem_prefetch_source::read(void *buffer, uint64_t count, uint64_t at) const {
  return (held_ != nullptr && held_->copy(at, buffer, static_cast<int64_t>(count))) ||
         host_descriptor_read_exactly(descriptor_, buffer, count, at);
}
