#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/processors.h"

namespace kivo {
namespace {

// One loop: its runs are claimed through `next` by the caller and any helper that picks the loop up.
struct Loop {
  std::size_t count = 0;
  std::size_t grain = 1;
  std::size_t runs = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};  // runs completed

  std::mutex mutex;  // for the caller's wait and `failure`
  std::condition_variable all_done;
  std::exception_ptr failure;

  // Claims and runs runs until none is left. Returns once this thread has no more to do.
  void work() {
    for (;;) {
      const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
      if (run >= runs) return;
      const std::size_t begin = run * grain;
      const std::size_t end = std::min(count, begin + grain);
      try {
        for (std::size_t i = begin; i < end; ++i) (*body)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == runs) {
        std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    }
  }

  // Returns once every run has finished. The runs still under way when the caller runs out of its own are
  // usually about to end on other cores: a short spin first saves the caller a sleep and a wake-up.
  void wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (done()) return;
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&] { return done(); });
  }

  bool done() const { return finished.load(std::memory_order_acquire) == runs; }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= runs; }
};

// Guards the list of loops, whose every use is a few instructions: a thread that finds it taken waits
// for it awake instead of sleeping and being woken, which for short loops cost more than the loop.
class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class Helpers {
 public:
  explicit Helpers(std::size_t threads) : threads_(threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
  }

  std::size_t width() const { return threads_ + 1; }

  // Wakes as many sleeping helpers as the loop has runs beside the caller's first; helpers still awake
  // from a loop just before see it without being woken.
  void offer(const std::shared_ptr<Loop>& loop) {
    {
      std::lock_guard lock(lock_);
      loops_.push_back(loop);
    }
    offers_.fetch_add(1, std::memory_order_release);
    const std::size_t wanted = std::min(loop->runs - 1, threads_);
    for (std::size_t i = 0; i < wanted; ++i) offers_.notify_one();
  }

 private:
  // The first loop with runs left to claim; loops handed out completely are dropped on the way.
  std::shared_ptr<Loop> take() {
    std::lock_guard lock(lock_);
    while (!loops_.empty() && loops_.front()->exhausted()) loops_.pop_front();
    return loops_.empty() ? nullptr : loops_.front();
  }

  void run() {
    for (;;) {
      const std::uint32_t seen = offers_.load(std::memory_order_acquire);
      if (std::shared_ptr<Loop> loop = take()) {
        loop->work();
        continue;
      }
      // Loops often come in quick succession (the pieces of a recording played back): a helper stays
      // awake a little before it sleeps, so the next one finds it ready.
      const auto until = std::chrono::steady_clock::now() + kStayAwake;
      while (offers_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      offers_.wait(seen, std::memory_order_acquire);
    }
  }

  static constexpr std::chrono::microseconds kStayAwake{10};

  const std::size_t threads_;
  SpinLock lock_;
  std::deque<std::shared_ptr<Loop>> loops_;  // under lock_
  std::atomic<std::uint32_t> offers_{0};     // loops offered so far (wrapping); helpers sleep on it
};

Helpers& helpers() {
  // Never destroyed: the helper threads may still be asleep in it while the process ends.
  static Helpers* const instance = new Helpers(usable_processors() - 1);
  return *instance;
}

}  // namespace

std::size_t parallel_width() { return helpers().width(); }

void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body) {
  grain = std::max<std::size_t>(grain, 1);
  if (count <= grain || helpers().width() == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->count = count;
  loop->grain = grain;
  loop->runs = (count + grain - 1) / grain;
  loop->body = &body;
  helpers().offer(loop);
  loop->work();
  // The loop is left for the helpers to drop once it is handed out.
  loop->wait();
  if (loop->failure) std::rethrow_exception(loop->failure);
}

}  // namespace kivo
