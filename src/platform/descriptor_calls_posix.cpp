#include <sys/socket.h>

#include "platform/descriptor_calls.h"

namespace kivo::descriptors::calls {

int accept_one(int acceptor) noexcept { return ::accept(acceptor, nullptr, nullptr); }

}  // namespace kivo::descriptors::calls
