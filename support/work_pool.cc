#include "support/work_pool.h"

#include <algorithm>
#include <cstdint>

#include "platform/host.h"

void task_group::started() {
  std::lock_guard<std::mutex> hold(lock_);
  ++pending_;
}

void task_group::finished() {
  std::lock_guard<std::mutex> hold(lock_);
  if (--pending_ == 0) done_.notify_all();
}

void task_group::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return pending_ == 0; });
}

work_pool &work_pool::shared() {
  // Never destroyed: workers may still sleep on it while the process exits.
  static work_pool *pool = [] {
    // A link keeps an open file for each input; grow the table for them
    // while no worker shares it yet.
    constexpr uint64_t kFilesOfALargeLink = 8192;
    host_presize_file_table(kFilesOfALargeLink);
    return new work_pool(work_pool::shared_workers());
  }();
  return *pool;
}

unsigned work_pool::shared_workers() {
  // The workers share the main thread's address space and heap: past a few,
  // each one more costs the link more in faults and locks contended than
  // it takes off the main thread (measured on links of many small and of
  // large inputs alike, with four, seven and fewer).
  constexpr unsigned kMostWorkers = 4;
  return std::min(host_usable_processors() - 1, kMostWorkers);
}

work_pool::work_pool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
}

work_pool::~work_pool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void work_pool::run(task_group &group, std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  group.started();
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(queued{&group, std::move(task)});
  }
  wake_.notify_one();
}

void work_pool::serve() {
  host_huge_pages_for_thread_heap();
  for (;;) {
    queued next;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.task();
    next.group->finished();
  }
}
