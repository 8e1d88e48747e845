// A counting semaphore and a latch on a mutex and a condition variable. The standard library's
// std::counting_semaphore and std::latch wait through atomic waits, which libstdc++ builds on futexes on
// Linux and on a shared table of its own elsewhere; on Windows (MinGW, under Wine) that table was seen to
// miss a wake-up and sleep forever. Any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kivo {

class Semaphore {
 public:
  explicit Semaphore(std::size_t count) : count_(count) {}

  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t count_;
};

class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}

  void count_down() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) done_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return count_ == 0; });
  }

  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t count_;
};

}  // namespace kivo
