// How a thread asks the kernel's scheduler to treat it, so that the live relay is not held up by
// long-running work on the same machine: an I/O thread woken for a relayed event should run at once, not
// wait out the time slice of a task that computes or copies for milliseconds (a save's encryption, the
// kernel writing a record file back, the client sending a recording).
//
// Linux only (thread_scheduling_linux.cpp): elsewhere, and on kernels that know no such request, the call
// does nothing. It applies to the calling thread.
#pragma once

#include <cstdint>

namespace kivo {

// struct sched_attr of linux/sched/types.h, for the sched_setattr and sched_getattr system calls (glibc
// wraps them only from 2.41).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for SCHED_OTHER, the slice asked for
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The slice asked for: the shortest the kernel grants.
inline constexpr std::uint64_t kShortSliceNs = 100'000;

// For threads that run many short steps and on whose promptness a peer waits (the I/O threads): asks for
// a short time slice. From Linux 6.12 a task with a shorter slice wins wakeup preemption over one with the
// default slice (a few milliseconds), and is itself protected from preemption only for its short slice, so
// neither side waits for the other's slice to end. The thread's nice value is kept; a thread that runs
// under another policy than the normal one (say, started with `chrt --batch`) is left alone. Answers 0, or
// the errno of the kernel's refusal (nothing changes then).
int prefer_short_slices() noexcept;

}  // namespace kivo
