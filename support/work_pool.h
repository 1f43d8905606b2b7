// Worker threads for the parts of a link that are independent per input or
// per output section. Tasks run on any worker in any order; whoever submits
// them waits for its own batch through a task group, so results stay in the
// caller's order and the output does not depend on the number of workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The tasks one caller waits for together.
class task_group {
 public:
  task_group() = default;
  task_group(const task_group &) = delete;
  task_group &operator=(const task_group &) = delete;
  ~task_group() { wait(); }

  // Returns once every task submitted for this group has finished.
  void wait();

 private:
  friend class work_pool;
  void started();
  void finished();

  std::mutex lock_;
  std::condition_variable done_;
  std::size_t pending_ = 0;
};

class work_pool {
 public:
  // The process's pool: one worker per processor the process may use beyond
  // the caller's, none on a single one. Started on first use.
  static work_pool &shared();

  explicit work_pool(unsigned workers);
  // How many workers the shared pool has: one processor the process may
  // use is left to the calling thread, and a few are enough.
  static unsigned shared_workers();
  work_pool(const work_pool &) = delete;
  work_pool &operator=(const work_pool &) = delete;
  ~work_pool();

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Runs the task on a worker, or at once on the calling thread when the
  // pool has none. A task must not throw.
  void run(task_group &group, std::function<void()> task);

 private:
  struct queued {
    task_group *group;
    std::function<void()> task;
  };
  void serve();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<queued> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Calls fn(0) to fn(count - 1), each once, on the calling thread and on as
// many of the pool's workers as there are calls beyond the first; returns
// once all have returned. Each thread takes the next call not yet taken, so
// a slow call holds up no other. fn must not throw.
template <class Fn>
void run_each(work_pool &pool, std::size_t count, Fn fn) {
  std::atomic<std::size_t> next{0};
  auto take_turns = [&next, &fn, count] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
  };
  task_group group;
  const std::size_t helpers = std::min<std::size_t>(pool.workers(), count > 1 ? count - 1 : 0);
  for (std::size_t h = 0; h < helpers; ++h) pool.run(group, take_turns);
  take_turns();
  group.wait();
}
