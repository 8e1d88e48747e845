// How many processors this process may run on: the size of a pool that keeps them all busy. Any thread.
#pragma once

#include <cstddef>

namespace kivo {

// At least 1. Where the system tells the process's own CPU set (Linux affinity, a container's limit),
// that, otherwise the machine's count.
std::size_t usable_processors() noexcept;

}  // namespace kivo
