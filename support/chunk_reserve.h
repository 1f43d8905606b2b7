// Fixed-size chunks for many pools at once. The chunks are cut from regions
// of a few MB, and workers of the work pool map and fault in the next
// regions while the current one is being used, so the thread that fills a
// fresh chunk does not stop while the kernel zeroes its pages. A chunk given
// back is kept for the next request instead of going back to the system.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "support/work_pool.h"

class chunk_reserve {
 public:
  // Chunks of chunk_size bytes (a multiple of 8), chunks_per_region of them
  // to a region (those a taker maps itself may hold fewer); the spare
  // regions are prepared on the pool's workers, and also_ahead, when given,
  // runs there after each: other preparation that should keep pace with the
  // use of the chunks.
  chunk_reserve(std::size_t chunk_size, std::size_t chunks_per_region, work_pool &pool,
                std::function<void()> also_ahead = {});
  chunk_reserve(const chunk_reserve &) = delete;
  chunk_reserve &operator=(const chunk_reserve &) = delete;
  // Unmaps every region: no chunk may be in use any more.
  ~chunk_reserve();

  std::size_t chunk_size() const { return chunk_size_; }

  // A chunk aligned to 8 bytes, or null when no memory can be had. Safe to
  // call from any thread.
  void *take();
  // Keeps the chunk (one this reserve gave) for a later take.
  void give_back(void *chunk);

 private:
  struct free_chunk {
    free_chunk *next;
  };
  // The head of every mapping, before its first chunk.
  struct region {
    region *older;
    std::size_t bytes;
  };
  // A region of the given number of chunks, or null. It changes no member, so
  // a worker calls it without the lock; a taker that must map for itself
  // holds the lock meanwhile.
  region *map_region(std::size_t chunks) const;
  // Makes the region current and chains it for the destructor.
  void start_region(region *fresh, std::size_t chunks);
  void prepare_spare();

  const std::size_t chunk_size_;
  const std::size_t chunks_per_region_;
  work_pool &pool_;
  const std::function<void()> also_ahead_;

  std::mutex lock_;
  free_chunk *free_list_ = nullptr;
  char *cursor_ = nullptr;  // next chunk of the current region
  char *region_end_ = nullptr;
  region *regions_ = nullptr;  // the newest; each links the one before
  region *spares_ = nullptr;   // ready to be made current, linked the same way
  std::size_t spares_ready_ = 0;
  std::size_t spares_queued_ = 0;   // ordered from the pool, not yet started
  std::size_t spares_mapping_ = 0;  // being mapped on a worker
  task_group spare_group_;
};
