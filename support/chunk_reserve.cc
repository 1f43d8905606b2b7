#include "support/chunk_reserve.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/host.h"

namespace {

constexpr std::size_t kFirstRegionChunks = 32;

}  // namespace

chunk_reserve::chunk_reserve(std::size_t chunk_size, std::size_t chunks_per_region, work_pool &pool,
                             std::function<void()> also_ahead)
    : chunk_size_(chunk_size),
      chunks_per_region_(chunks_per_region),
      pool_(pool),
      also_ahead_(std::move(also_ahead)) {}

chunk_reserve::~chunk_reserve() {
  spare_group_.wait();
  if (spare_ != nullptr) host_unmap_pages(spare_, spare_->bytes);
  while (regions_ != nullptr) {
    region *older = regions_->older;
    host_unmap_pages(regions_, regions_->bytes);
    regions_ = older;
  }
}

chunk_reserve::region *chunk_reserve::map_region(std::size_t chunks) const {
  if (chunks > (SIZE_MAX - sizeof(region)) / chunk_size_) return nullptr;
  const std::size_t bytes = sizeof(region) + chunks * chunk_size_;
  void *start = host_map_faulted_pages(bytes);
  return start != nullptr ? new (start) region{nullptr, bytes} : nullptr;
}

void chunk_reserve::start_region(region *fresh, std::size_t chunks) {
  fresh->older = regions_;
  regions_ = fresh;
  cursor_ = reinterpret_cast<char *>(fresh + 1);
  region_end_ = cursor_ + chunks * chunk_size_;
}

void *chunk_reserve::take() {
  std::unique_lock<std::mutex> hold(lock_);
  if (free_list_ != nullptr) {
    free_chunk *chunk = free_list_;
    free_list_ = chunk->next;
    return chunk;
  }
  bool order_spare = false;
  if (cursor_ == region_end_) {
    // Without a spare ready the region is mapped here rather than waited
    // for: the worker may be busy with other tasks or off its processor. A
    // spare still being mapped serves the next region; one still queued
    // finds nothing left to do.
    region *next = nullptr;
    std::size_t chunks = chunks_per_region_;
    if (spare_state_ == spare_state::ready) {
      next = spare_;
      spare_ = nullptr;
      spare_state_ = spare_state::none;
    } else if (spare_state_ == spare_state::queued) {
      spare_state_ = spare_state::none;
    }
    if (next == nullptr) {
      // The first region is small: the first chunks come at once, while a
      // worker prepares a whole region.
      if (regions_ == nullptr) chunks = std::min(chunks, kFirstRegionChunks);
      next = map_region(chunks);
    }
    if (next != nullptr) {
      start_region(next, chunks);
      order_spare = spare_state_ == spare_state::none;
    } else {
      // Short of memory: a chunk on its own may still be had.
      next = map_region(1);
      if (next == nullptr) return nullptr;
      start_region(next, 1);
    }
  }
  char *chunk = cursor_;
  cursor_ += chunk_size_;
  if (order_spare) {
    spare_state_ = spare_state::queued;
    hold.unlock();
    pool_.run(spare_group_, [this] { prepare_spare(); });
  }
  return chunk;
}

void chunk_reserve::give_back(void *chunk) {
  std::lock_guard<std::mutex> hold(lock_);
  free_list_ = new (chunk) free_chunk{free_list_};
}

void chunk_reserve::prepare_spare() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (spare_state_ != spare_state::queued) return;
    spare_state_ = spare_state::mapping;
  }
  if (also_ahead_) also_ahead_();
  region *fresh = map_region(chunks_per_region_);
  std::lock_guard<std::mutex> hold(lock_);
  spare_ = fresh;
  spare_state_ = fresh != nullptr ? spare_state::ready : spare_state::none;
}
