// The thread that makes output writes while the link goes on. Most of what a
// write costs is the kernel taking the bytes into the page cache of a new
// file; on a thread of its own that overlaps the main thread's work.
//
// Writes are made one at a time in the order they were queued, so bytes
// written twice at one place end as they would inline. The queue owns what
// it holds: fixed-size blocks that return to a free list once written. A
// bound on the blocks queued bounds the memory in flight; the caller waits
// for room. The last close of a removed output, where the kernel frees its
// pages, can be queued too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class background_writer {
 public:
  static constexpr int64_t kBlockSize = 65536;
  // 8 MiB queued at most.
  static constexpr std::size_t kMaxQueued = 128;
  // A live second thread slows the whole process down (on a virtual
  // machine, by more than the writes cost): the thread is started when this
  // many jobs are queued, or when someone waits for them, and ends when the
  // queue is empty.
  static constexpr std::size_t kStartBatch = 16;

  struct block {
    uint8_t bytes[kBlockSize];
  };
  using block_ptr = std::unique_ptr<block>;

  // The process's writer. Never destroyed: its thread may still be making
  // writes that nobody waits for while the process exits.
  static background_writer &shared();

  background_writer() = default;
  background_writer(const background_writer &) = delete;
  background_writer &operator=(const background_writer &) = delete;
  // Makes what is queued.
  ~background_writer();

  // A block to fill: a written one when there is one, else a new one.
  block_ptr take_block();

  // Queues the write of `length` bytes of `bytes` at `offset` in `stream`.
  // Waits while the queue is full.
  void submit(std::FILE *stream, block_ptr bytes, int64_t length, uint64_t offset);

  // Queues the close of `descriptor`, for a close that is slow: the last of
  // a large file that was removed, whose pages the kernel then frees.
  void close_later(int descriptor);

  // Waits until every queued write is made. The errno of the first write
  // refused since the last call, or 0.
  int settle();

  // True when a write has been refused since the last settle; does not wait.
  bool refused() const { return refused_.load(std::memory_order_acquire); }

 private:
  // A write, or the close of `descriptor` when there are no bytes.
  struct job {
    std::FILE *stream = nullptr;
    block_ptr bytes;
    int64_t length = 0;
    uint64_t offset = 0;
    int descriptor = -1;
  };
  void queue(job next);
  // Starts the thread unless it runs; `hold` holds the lock.
  void start_thread(std::unique_lock<std::mutex> &hold);
  void serve();

  std::mutex lock_;
  std::condition_variable progress_;  // to callers: a job is done
  std::deque<job> queue_;
  bool running_ = false;  // the thread runs: jobs are being made
  std::vector<block_ptr> free_blocks_;
  int first_error_ = 0;
  std::atomic<bool> refused_{false};
  std::thread thread_;
};
