#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/descriptor_calls.h"
#include "platform/descriptors.h"

namespace kivo::descriptors {

std::size_t open_limit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

int reserve() noexcept { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void release(int spare) noexcept {
  if (spare >= 0) ::close(spare);
}

void refuse_one(std::intptr_t acceptor) noexcept {
  const int fd = calls::accept_one(static_cast<int>(acceptor));
  if (fd >= 0) ::close(fd);
}

}  // namespace kivo::descriptors
