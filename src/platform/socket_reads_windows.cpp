#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/socket_reads.h"

namespace kivo::socket_reads {
namespace {

int errno_of_socket_error(int error) {
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    case WSAENOBUFS:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace

// The socket is in Asio's hands (overlapped, blocking mode): only what has arrived is asked for, so recv
// returns at once without the socket's mode being changed under Asio.
long long receive_now(std::intptr_t socket, void* out, std::size_t n, int& error) noexcept {
  const auto s = static_cast<SOCKET>(socket);
  u_long available = 0;
  if (::ioctlsocket(s, FIONREAD, &available) != 0) {
    error = errno_of_socket_error(WSAGetLastError());
    return -1;
  }
  if (available == 0) {
    // Nothing there: either nothing yet, or the peer closed (readable with nothing to read).
    WSAPOLLFD ready{s, POLLRDNORM, 0};
    const int k = ::WSAPoll(&ready, 1, 0);
    if (k < 0) {
      error = errno_of_socket_error(WSAGetLastError());
      return -1;
    }
    if (k == 0 || (ready.revents & (POLLRDNORM | POLLHUP | POLLERR)) == 0) {
      error = 0;
      return -1;
    }
    available = 1;  // recv tells which
  }
  const int want = static_cast<int>(std::min<std::size_t>({n, available, INT_MAX}));
  const int r = ::recv(s, static_cast<char*>(out), want, 0);
  if (r >= 0) return r;
  const int e = WSAGetLastError();
  error = e == WSAEWOULDBLOCK ? 0 : errno_of_socket_error(e);
  return -1;
}

int wait_readable(std::intptr_t socket, int ms, int& error) noexcept {
  WSAPOLLFD ready{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  const int k = ::WSAPoll(&ready, 1, ms);
  if (k >= 0) return k > 0 ? 1 : 0;
  error = errno_of_socket_error(WSAGetLastError());
  return -1;
}

}  // namespace kivo::socket_reads
