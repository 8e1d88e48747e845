// The descriptor calls that only some POSIX kernels have, for descriptors_posix.cpp. Stateless; any thread.
#pragma once

namespace kivo::descriptors::calls {

// Accepts one waiting connection on the listening socket `acceptor`: the new descriptor, or -1 with errno
// set. Where the kernel can (accept4), in one call that never blocks on the new socket and never passes it
// to a child; elsewhere a plain accept.
int accept_one(int acceptor) noexcept;

}  // namespace kivo::descriptors::calls
