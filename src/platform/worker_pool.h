// A pool of threads for route and event handlers that grows when every worker is busy, so a handler that
// waits on the cloud service for seconds never delays another request or a relay. Workers idle for longer
// than `idle_timeout` retire, down to `min_workers`. `post` is safe from any thread; the destructor waits
// for the queued work to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kivo {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t min_workers = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. An exception escaping `task` is written to standard error and dropped.
  void post(std::function<void()> task);

  std::size_t worker_count() const;

 private:
  void run_worker();

  const std::size_t min_workers_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo
