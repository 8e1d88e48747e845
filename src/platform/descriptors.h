// How many descriptors the process may hold, and the spare one a server keeps for when they are all taken:
// then it gives up the spare, accepts the waiting connection with it and closes it at once, so the client
// learns it is refused instead of waiting. Windows keeps sockets apart from files' descriptors and sets
// no such limit: there the limit is unknown and no spare is held. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::descriptors {

// The most descriptors this process may have open; 0 when there is no such limit or it cannot be told.
std::size_t open_limit() noexcept;

// A spare descriptor, or -1 (also where none is needed).
int reserve() noexcept;
void release(int spare) noexcept;

// Accepts one waiting connection on the listening socket `acceptor` and closes it at once.
void refuse_one(std::intptr_t acceptor) noexcept;

}  // namespace kivo::descriptors
