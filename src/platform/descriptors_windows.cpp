#include <winsock2.h>

#include "platform/descriptors.h"

namespace kivo::descriptors {

std::size_t open_limit() noexcept { return 0; }

int reserve() noexcept { return -1; }

void release(int) noexcept {}

void refuse_one(std::intptr_t acceptor) noexcept {
  const SOCKET s = ::accept(static_cast<SOCKET>(acceptor), nullptr, nullptr);
  if (s != INVALID_SOCKET) ::closesocket(s);
}

}  // namespace kivo::descriptors
