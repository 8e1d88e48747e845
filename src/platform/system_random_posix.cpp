#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_random.h"

namespace kivo {

bool system_random(void* out, std::size_t size) noexcept {
  // Every POSIX system of ours (Linux, macOS, the BSDs) has it; it never blocks once the system has started.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  bool ok = true;
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace kivo
