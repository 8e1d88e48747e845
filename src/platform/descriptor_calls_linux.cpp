#include <sys/socket.h>

#include "platform/descriptor_calls.h"

namespace kivo::descriptors::calls {

int accept_one(int acceptor) noexcept {
  return ::accept4(acceptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

}  // namespace kivo::descriptors::calls
