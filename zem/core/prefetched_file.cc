#include "zem/core/prefetched_file.h"

#include <algorithm>
#include <cstring>

#include "zem/core/recognition_ahead.h"

namespace {

// Ranges closer than this are read as one: the bytes between them cost less
// than another read and another range to look through.
constexpr uint64_t kJoinGap = 256;

// The ranges inside the file, sorted, with those that overlap or nearly
// touch joined.
std::vector<zem_byte_range> joined(std::vector<zem_byte_range> ranges, uint64_t file_size) {
  std::vector<zem_byte_range> out;
  std::sort(ranges.begin(), ranges.end(),
            [](const zem_byte_range &a, const zem_byte_range &b) { return a.start < b.start; });
  for (zem_byte_range r : ranges) {
    if (r.start >= file_size) continue;
    r.length = std::min(r.length, file_size - r.start);
    if (r.length == 0) continue;
    if (!out.empty() && r.start <= out.back().start + out.back().length + kJoinGap) {
      zem_byte_range &last = out.back();
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

zem_prefetched_file::zem_prefetched_file(const host_file_identity &identity,
                                         std::vector<zem_byte_range> ranges)
    : identity_(identity) {
  for (const zem_byte_range &r : joined(std::move(ranges), static_cast<uint64_t>(identity.size))) {
    ranges_.push_back({r.start, r.length, length_});
    length_ += r.length;
  }
  bytes_ = std::make_unique_for_overwrite<uint8_t[]>(length_);
}

// Out of line: the recognition ahead is complete only here.
zem_prefetched_file::~zem_prefetched_file() = default;

void zem_prefetched_file::set_recognized(std::unique_ptr<zem_recognized_ahead> recognized) {
  recognized_ = std::move(recognized);
}

std::unique_ptr<zem_prefetched_file> zem_prefetched_file::read(int descriptor, zem_prefetch_planner plan,
                                                               zem_prefetch_digester digest) {
  const std::optional<host_file_identity> identity = host_regular_file_identity(descriptor);
  if (!identity) return nullptr;
  const auto file_size = static_cast<uint64_t>(identity->size);
  std::vector<zem_byte_range> ranges = plan(zem_prefetch_source(descriptor, file_size));
  if (ranges.empty()) return nullptr;
  auto file = std::make_unique<zem_prefetched_file>(*identity, std::move(ranges));
  for (const held_range &r : file->ranges_) {
    const auto length = static_cast<int64_t>(r.length);
    if (host_descriptor_read_at(descriptor, file->bytes_.get() + r.offset, length, r.start) != length)
      return nullptr;
  }
  if (digest != nullptr) file->digest_ = digest(zem_prefetch_source(descriptor, file_size, file.get()));
  // A file written to while it was read is read again when it is needed.
  if (host_regular_file_identity(descriptor) != identity) return nullptr;
  return file;
}

bool zem_prefetch_source::read(void *buffer, uint64_t count, uint64_t at) const {
  return (held_ != nullptr && held_->copy(at, buffer, static_cast<int64_t>(count))) ||
         host_descriptor_read_exactly(descriptor_, buffer, count, at);
}

bool zem_prefetched_file::copy(uint64_t at, void *buffer, int64_t count) const {
  if (count <= 0) return count == 0;
  // The last range that starts at or before `at`.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                [](uint64_t offset, const held_range &r) { return offset < r.start; });
  if (after == ranges_.begin()) return false;
  const held_range &r = *(after - 1);
  const uint64_t into = at - r.start;
  if (into >= r.length || static_cast<uint64_t>(count) > r.length - into) return false;
  std::memcpy(buffer, bytes_.get() + r.offset + into, static_cast<size_t>(count));
  return true;
}

void zem_prefetched_file::loading_done() {
  if (!loading_only_) return;
  ranges_.clear();
  bytes_.reset();
  length_ = 0;
}
