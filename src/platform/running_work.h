// Work that a stop lets finish: the writes of records (saves, revisions, notes). Each piece of work holds
// a Ticket while it runs; a stop refuses new tickets and waits, within a limit, for the held ones to come
// back. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kivo {

class RunningWork {
 public:
  // Held for as long as one piece of work runs; move-only.
  class Ticket {
   public:
    explicit Ticket(RunningWork* owner) : owner_(owner) {}
    Ticket(Ticket&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    RunningWork* owner_;
  };

  // A ticket for work about to start; none once stop_and_wait has been called, and the work must then
  // not start.
  std::optional<Ticket> begin();

  // From now on no ticket is given. Waits until every ticket held is back or `limit` has passed, and
  // answers how many are still out (0: all work finished).
  std::size_t stop_and_wait(std::chrono::milliseconds limit);

  // Tickets out now.
  std::size_t running() const;

 private:
  void finished();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo
