#include "zem/core/background_writer.h"

#include <unistd.h>

#include <cerrno>

#include "platform/host.h"

background_writer &background_writer::shared() {
  static background_writer *writer = new background_writer;
  return *writer;
}

background_writer::background_writer() : thread_([this] { serve(); }) {}

background_writer::~background_writer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

background_writer::block_ptr background_writer::take_block() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!free_blocks_.empty()) {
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
  {
    std::unique_lock<std::mutex> hold(lock_);
    progress_.wait(hold, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(next));
  }
  queued_.notify_one();
}

int background_writer::settle() {
  std::unique_lock<std::mutex> hold(lock_);
  progress_.wait(hold, [this] { return queue_.empty() && !writing_; });
  const int error = first_error_;
  first_error_ = 0;
  refused_.store(false, std::memory_order_release);
  return error;
}

void background_writer::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    job next = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    hold.unlock();
    if (next.bytes == nullptr) {
      close(next.descriptor);
      hold.lock();
    } else {
      const bool written = host_write_at(next.stream, next.bytes->bytes, next.length, next.offset) == next.length;
      const int error = written ? 0 : errno;
      hold.lock();
      if (!written && first_error_ == 0) {
        first_error_ = error;
        refused_.store(true, std::memory_order_release);
      }
      free_blocks_.push_back(std::move(next.bytes));
    }
    writing_ = false;
    progress_.notify_all();
  }
}
