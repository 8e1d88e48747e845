// The handler pool: work stuck behind blocked workers still runs, bursts do not start a thread per task,
// and a throwing task leaves the pool working.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/waiting.h"
#include "platform/worker_pool.h"
#include "test_support.h"

using kivo::WorkerPool;
using kivo::WorkerPoolOptions;

TEST(WorkerPool, GrowsPastBlockedWorkers) {
  // Declared before the pool, so they outlive the workers that use them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  kivo::Latch blocked(2);
  WorkerPool pool(WorkerPoolOptions{.min_workers = 1, .eager_workers = 2});
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  // Both eager workers are blocked; only a thread started for the stalled task can release them.
  pool.post([&] { release.set_value(); });
  released.wait();
}

TEST(WorkerPool, BurstOfShortTasksDoesNotStartAThreadEach) {
  WorkerPool pool(
      WorkerPoolOptions{.min_workers = 1, .eager_workers = 2, .stall_delay = std::chrono::seconds(5)});
  std::atomic<int> done{0};
  std::promise<void> all;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      if (++done == kTasks) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_LE(pool.worker_count(), 3u);  // the two eager workers, and at most one started for a stall
}

TEST(WorkerPool, ThrowingTaskLeavesThePoolWorking) {
  std::promise<int> after;
  WorkerPool pool(WorkerPoolOptions{.min_workers = 1, .eager_workers = 1});
  pool.post([] { throw std::runtime_error("handler failed"); });
  pool.post([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
}

TEST(WorkerPool, QueuedWorkFinishesBeforeDestruction) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(WorkerPoolOptions{.min_workers = 1, .eager_workers = 1});
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}
