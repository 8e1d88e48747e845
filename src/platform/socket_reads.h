// Reads from a connected socket outside Asio, for the bulk readers that take a large WebSocket message
// straight off the socket on a thread of their own. The socket stays Asio's; these calls never block except
// where they say so. Any thread, one reader per socket at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::socket_reads {

// What has arrived, up to `n` bytes, without waiting: the count (> 0); 0 when the peer closed; -1 when
// nothing is there yet (`error` 0) or the read failed (`error` an errno value).
long long receive_now(std::intptr_t socket, void* out, std::size_t n, int& error) noexcept;

// Waits up to `ms` milliseconds for the socket to become readable (or closed): 1 when it is, 0 when the time
// passed, -1 on failure (`error` an errno value; 0 when interrupted, to be tried again).
int wait_readable(std::intptr_t socket, int ms, int& error) noexcept;

}  // namespace kivo::socket_reads
