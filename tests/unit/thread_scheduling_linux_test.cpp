// The I/O threads' scheduler request reaches the kernel: a malformed request would be refused without a
// word, and the relay would wait out other tasks' slices again.
#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_scheduling.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

namespace {

#if defined(SYS_sched_getattr)
using kivo::SchedAttr;

// Whether the running kernel takes a slice for normal threads (6.12 and later).
bool kernel_takes_slices() {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

TEST(ThreadScheduling, ShortSliceIsGrantedToTheCallingThreadOnly) {
  if (!kernel_takes_slices()) GTEST_SKIP() << "this kernel keeps one slice for every normal thread";
  auto slice_of_this_thread = [] {
    SchedAttr attr{};
    EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u), 0);
    return attr.sched_runtime;
  };
  std::uint64_t before = 0, after = 0;
  int refused = 0;
  std::thread([&] {
    before = slice_of_this_thread();
    refused = kivo::prefer_short_slices();
    after = slice_of_this_thread();
  }).join();
  // A sandbox may forbid the call altogether; a malformed request would be EINVAL and fail here.
  if (refused == EPERM || refused == ENOSYS) GTEST_SKIP() << "sched_setattr is not allowed here";
  EXPECT_EQ(refused, 0);
  EXPECT_NE(before, kivo::kShortSliceNs);
  EXPECT_EQ(after, kivo::kShortSliceNs);
  EXPECT_NE(slice_of_this_thread(), kivo::kShortSliceNs);  // the test's own thread kept its slice
}
#endif

}  // namespace
