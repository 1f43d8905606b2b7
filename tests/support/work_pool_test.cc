#include "support/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/host.h"

namespace {

// Every task of a group has run, and its effects are seen, when wait returns;
// with no workers the tasks run at once on the caller's thread.
TEST(WorkPool, GroupsWaitForTheirOwnTasks) {
  for (unsigned workers : {0u, 1u, 4u}) {
    work_pool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    std::vector<int> results(1000, 0);
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    task_group group;
    for (int i = 0; i < 1000; ++i)
      pool.run(group, [&, i] {
        results[i] = i * 3;
        if (std::this_thread::get_id() == caller) ++on_caller;
      });
    group.wait();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(results[i], i * 3) << workers;
    EXPECT_EQ(on_caller.load(), workers == 0 ? 1000 : 0);
  }
}

TEST(WorkPool, TwoGroupsOnOnePool) {
  work_pool pool(3);
  std::atomic<int> first{0}, second{0};
  task_group a, b;
  for (int i = 0; i < 200; ++i) {
    pool.run(a, [&] { ++first; });
    pool.run(b, [&] { ++second; });
  }
  a.wait();
  EXPECT_EQ(first.load(), 200);
  b.wait();
  EXPECT_EQ(second.load(), 200);
}

// Each numbered call runs once, the caller taking its share, whatever the
// number of workers and of calls.
TEST(WorkPool, RunEachCallsEveryIndexOnce) {
  for (unsigned workers : {0u, 3u}) {
    work_pool pool(workers);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{500}}) {
      std::vector<std::atomic<int>> calls(count);
      run_each(pool, count, [&](size_t i) { ++calls[i]; });
      for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(calls[i].load(), 1) << workers << " workers, " << count << " calls, index " << i;
    }
  }
}

TEST(WorkPool, SharedPoolLeavesOneThreadForTheCallerAndTakesAFew) {
  EXPECT_EQ(work_pool::shared().workers(), work_pool::shared_workers());
  EXPECT_LT(work_pool::shared_workers(), host_usable_processors());
  EXPECT_LE(work_pool::shared_workers(), 4u);
  if (host_usable_processors() >= 5) {
    EXPECT_EQ(work_pool::shared_workers(), 4u);
  }
}

}  // namespace
