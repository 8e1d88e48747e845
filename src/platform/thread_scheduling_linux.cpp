#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread_scheduling.h"

namespace kivo {

#if defined(SYS_sched_setattr)

int prefer_short_slices() noexcept {
  if (sched_getscheduler(0) != SCHED_OTHER) return 0;  // a policy chosen for the process stays
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = getpriority(PRIO_PROCESS, 0);  // this thread's
  attr.sched_runtime = kShortSliceNs;
  // Older kernels ignore the slice; a refusal leaves the thread as it was, which is all a failure means.
  return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0 ? 0 : errno;
}

#else

int prefer_short_slices() noexcept { return 0; }

#endif

}  // namespace kivo
