#include "platform/worker_pool.h"

#include <exception>
#include <string>
#include <thread>

#include "platform/log.h"

namespace kivo {

WorkerPool::WorkerPool(std::size_t min_workers, std::chrono::milliseconds idle_timeout)
    : min_workers_(min_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Start a worker whenever the queue holds more work than there are idle workers to take it.
  if (idle_ < tasks_.size()) {
    ++workers_;
    std::thread([this] { run_worker(); }).detach();
  } else {
    wake_.notify_one();
  }
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke && workers_ > min_workers_) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(std::string("[worker] unhandled exception: ") + e.what());
    } catch (...) {
      log::error("[worker] unhandled exception");
    }
    task = nullptr;
    lock.lock();
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

}  // namespace kivo
