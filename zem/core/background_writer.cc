/*
 * Runs file writes and descriptor closes in queue order on one background thread. Jobs collect
 * under lock_ until a batch is large enough to start serve, which drains the queue, recycles the
 * blocks and ends. A shorter queue waits for settle, which starts the thread if needed, waits for
 * it and returns the first write error. Callers must therefore settle before relying on the
 * written data.
 */
#include "zem/core/background_writer.h"


#include <cerrno>

#include "platform/host.h"

background_writer &background_writer::shared() {
  // Never deleted, so the destructor does not settle this instance at exit.
  static background_writer *writer = new background_writer;
  return *writer;
}

background_writer::~background_writer() {
  settle();
  if (thread_.joinable()) thread_.join();
}

background_writer::block_ptr background_writer::take_block() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!free_blocks_.empty()) {
      // A reused block still holds its old bytes.
      block_ptr reused = std::move(free_blocks_.back());
      free_blocks_.pop_back();
      return reused;
    }
  }
  return std::make_unique_for_overwrite<block>();
}

void background_writer::submit(std::FILE *stream, block_ptr bytes, int64_t length, uint64_t offset) {
  queue(job{stream, std::move(bytes), length, offset});
}

void background_writer::close_later(int descriptor) {
  job closing;
  closing.descriptor = descriptor;
  queue(std::move(closing));
}

void background_writer::queue(job next) {
  std::unique_lock<std::mutex> hold(lock_);
  progress_.wait(hold, [this] { return queue_.size() < kMaxQueued; });
  queue_.push_back(std::move(next));
  if (queue_.size() >= kStartBatch) start_thread(hold);
}

void background_writer::start_thread(std::unique_lock<std::mutex> &hold) {
  if (running_) return;
  // Set before the lock is released, so a concurrent caller returns early instead of starting a
  // second thread.
  running_ = true;
  std::thread finished = std::move(thread_);
  hold.unlock();
  if (finished.joinable()) finished.join();
  thread_ = std::thread([this] { serve(); });
  hold.lock();
}

int background_writer::settle() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!queue_.empty()) start_thread(hold);
  progress_.wait(hold, [this] { return queue_.empty() && !running_; });
  const int error = first_error_;
  // Cleared so that the next settle reports only later failures.
  first_error_ = 0;
  refused_.store(false, std::memory_order_release);
  // The thread has ended its work: joined here, none outlives the last wait.
  std::thread finished = std::move(thread_);
  hold.unlock();
  if (finished.joinable()) finished.join();
  return error;
}

void background_writer::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!queue_.empty()) {
    job next = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    // A null block marks a close job.
    if (next.bytes == nullptr) {
      host_close_descriptor(next.descriptor);
      hold.lock();
    } else {
      const bool written = host_write_at(next.stream, next.bytes->bytes, next.length, next.offset) == next.length;
      // errno is saved before locking, which could change it.
      const int error = written ? 0 : errno;
      hold.lock();
      if (!written && first_error_ == 0) {
        first_error_ = error;
        refused_.store(true, std::memory_order_release);
      }
      free_blocks_.push_back(std::move(next.bytes));
    }
    progress_.notify_all();
  }
  running_ = false;
  progress_.notify_all();
}
