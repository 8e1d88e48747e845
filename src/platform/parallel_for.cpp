#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t finished = 0;  // runs completed, under `mutex`
  std::exception_ptr failure;

  // Claims and runs runs until none is left. Returns once this thread has no more to do.
  void work() {
    for (;;) {
      const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
      if (run >= runs) return;
      std::exception_ptr error;
      const std::size_t begin = run * grain;
      const std::size_t end = std::min(count, begin + grain);
      try {
        for (std::size_t i = begin; i < end; ++i) (*body)(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (error && !failure) failure = error;
      if (++finished == runs) all_done.notify_all();
    }
  }

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= runs; }
};

class Helpers {
 public:
  explicit Helpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
    width_ = threads + 1;
  }

  std::size_t width() const { return width_; }

  void offer(const std::shared_ptr<Loop>& loop) {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(loop);
    }
    wake_.notify_all();
  }

  void withdraw(const std::shared_ptr<Loop>& loop) {
    std::lock_guard lock(mutex_);
    std::erase(loops_, loop);
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Loop> loop;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !loops_.empty(); });
        loop = loops_.front();
        // Loops that are handed out completely need no more helpers.
        if (loop->exhausted()) {
          loops_.pop_front();
          continue;
        }
      }
      loop->work();
      withdraw(loop);
    }
  }

  std::size_t width_ = 1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;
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
  helpers().withdraw(loop);
  std::unique_lock lock(loop->mutex);
  loop->all_done.wait(lock, [&] { return loop->finished == loop->runs; });
  if (loop->failure) std::rethrow_exception(loop->failure);
}

}  // namespace kivo
