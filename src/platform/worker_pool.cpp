#include "platform/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string>

#include "platform/log.h"

namespace kivo {
namespace {
WorkerPoolOptions resolve(WorkerPoolOptions o) {
  o.eager_workers = std::max<std::size_t>(1, o.eager_workers);
  return o;
}
}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(resolve(options)) {
  watcher_ = std::thread([this] { watch_stalls(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    watch_.notify_all();
  }
  watcher_.join();
  std::unique_lock lock(mutex_);
  // Queued work still runs: with no worker left to take it, start one.
  if (workers_ == 0 && !tasks_.empty()) start_worker();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(Task{std::move(task), Clock::now()});
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
  } else if (workers_ < options_.eager_workers) {
    start_worker();
  } else {
    watch_.notify_one();
  }
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void WorkerPool::start_worker() {
  ++workers_;
  std::thread([this] { run_worker(); }).detach();
}

void WorkerPool::watch_stalls() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty() || idle_ >= tasks_.size()) {
      watch_.wait(lock);
      continue;
    }
    const auto due = tasks_.front().queued + options_.stall_delay;
    if (Clock::now() < due) {
      watch_.wait_until(lock, due);
      continue;
    }
    // The oldest queued task has waited long enough with every worker busy.
    start_worker();
    tasks_.front().queued = Clock::now();  // give the new worker time to take it before the next one
  }
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke =
          wake_.wait_for(lock, options_.idle_timeout, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke && workers_ > options_.min_workers) break;
      continue;
    }
    auto task = std::move(tasks_.front().run);
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(std::string("[worker] unhandled exception: ") + log::client_value(e.what()));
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
