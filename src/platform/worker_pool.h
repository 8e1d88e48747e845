// A pool of threads for route and event handlers. It grows when every worker is busy, so a handler that
// waits on the cloud service for seconds never holds up another request or a relay, and idle workers retire
// down to `min_workers` after `idle_timeout`.
//
// Growth is immediate up to `eager_workers` threads; past that a new thread is started only when queued work
// has waited `stall_delay` with no worker free. A burst of short events (one polling request can carry
// hundreds) is then absorbed by the running workers instead of starting a thread per event, while work
// stuck behind blocked workers still gets a thread of its own within `stall_delay`.
//
// `post` is safe from any thread; the destructor lets queued work finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo {

struct WorkerPoolOptions {
  std::size_t min_workers = 2;
  std::size_t eager_workers = 4;  // more only add lock contention for short handlers (measured)
  std::chrono::milliseconds stall_delay{10};
  std::chrono::milliseconds idle_timeout{30000};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  explicit WorkerPool(std::size_t min_workers) : WorkerPool(WorkerPoolOptions{.min_workers = min_workers}) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. An exception escaping `task` is written to standard error and dropped.
  void post(std::function<void()> task);

  std::size_t worker_count() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };

  void start_worker();  // with mutex_ held
  void run_worker();
  void watch_stalls();

  const WorkerPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable watch_;
  std::condition_variable all_done_;
  std::deque<Task> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace kivo
