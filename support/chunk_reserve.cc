#include "support/chunk_reserve.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/host.h"

namespace {

// The size of a region a taker maps itself when a worker is about to bring
// a whole one: the first region, and those that bridge the wait for a spare.
constexpr std::size_t kSmallRegionChunks = 32;
// A region comes in with one huge-page fault, so one spare keeps pace with
// the takers; each more would stay resident unused at the end of the link.
constexpr std::size_t kSparesAhead = 1;

}  // namespace

chunk_reserve::chunk_reserve(std::size_t chunk_size, std::size_t chunks_per_region, work_pool &pool,
                             std::function<void()> also_ahead)
    : chunk_size_(chunk_size),
      chunks_per_region_(chunks_per_region),
      pool_(pool),
      also_ahead_(std::move(also_ahead)) {}

chunk_reserve::~chunk_reserve() {
  spare_group_.wait();
  for (region *chain : {spares_, regions_}) {
    while (chain != nullptr) {
      region *older = chain->older;
      host_unmap_pages(chain, chain->bytes);
      chain = older;
    }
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
  // Not for the chunks, which never come from the heap: a chunk is taken
  // every few KB that any thread allocates, which makes this the place to
  // advise what the heap grew by through blocks that no allocation wrapper
  // saw (the library's plain malloc calls).
  host_huge_pages_for_heap_growth();
  std::unique_lock<std::mutex> hold(lock_);
  if (free_list_ != nullptr) {
    free_chunk *chunk = free_list_;
    free_list_ = chunk->next;
    return chunk;
  }
  std::size_t spares_to_order = 0;
  if (cursor_ == region_end_) {
    region *next = spares_;
    std::size_t chunks = chunks_per_region_;
    if (next != nullptr) {
      spares_ = next->older;
      --spares_ready_;
    } else {
      // Without a spare ready the region is mapped here rather than waited
      // for: the worker may be busy with other tasks or off its processor.
      // Only a small one, though, when a whole one is soon to come.
      if (regions_ == nullptr || spares_mapping_ != 0)
        chunks = std::min(chunks, kSmallRegionChunks);
      next = map_region(chunks);
    }
    if (next != nullptr) {
      start_region(next, chunks);
      const std::size_t coming = spares_ready_ + spares_queued_ + spares_mapping_;
      spares_to_order = coming < kSparesAhead ? kSparesAhead - coming : 0;
      spares_queued_ += spares_to_order;
    } else {
      // Short of memory: a chunk on its own may still be had.
      next = map_region(1);
      if (next == nullptr) return nullptr;
      start_region(next, 1);
    }
  }
  char *chunk = cursor_;
  cursor_ += chunk_size_;
  if (spares_to_order != 0) {
    hold.unlock();
    for (std::size_t i = 0; i < spares_to_order; ++i)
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
    --spares_queued_;
    ++spares_mapping_;
  }
  region *fresh = map_region(chunks_per_region_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    --spares_mapping_;
    if (fresh != nullptr) {
      fresh->older = spares_;
      spares_ = fresh;
      ++spares_ready_;
    }
  }
  if (also_ahead_) also_ahead_();
}
