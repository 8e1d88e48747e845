// The system (wall-clock) time in seconds since the Unix epoch, with fraction, behind an interface so that
// code which ages entries by it can be tested without waiting: `SystemClock` reads the real time,
// `ManualClock` gives whatever a test set. Both may be read from any number of threads at once; a
// ManualClock may be moved while others read it.
#pragma once

#include <atomic>
#include <chrono>

namespace kivo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace kivo
