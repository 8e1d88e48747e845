#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_reads.h"

namespace kivo::socket_reads {

long long receive_now(std::intptr_t socket, void* out, std::size_t n, int& error) noexcept {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(socket), out, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    return -1;
  }
}

int wait_readable(std::intptr_t socket, int ms, int& error) noexcept {
  pollfd ready{static_cast<int>(socket), POLLIN, 0};
  const int k = ::poll(&ready, 1, ms);
  if (k >= 0) return k > 0 ? 1 : 0;
  error = errno == EINTR ? 0 : errno;
  return -1;
}

}  // namespace kivo::socket_reads
