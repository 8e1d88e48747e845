// Random bytes straight from the operating system, for where the cryptographic library's own generator
// has failed. Any thread.
#pragma once

#include <cstddef>

namespace kivo {

// Fills `out` with `size` unpredictable bytes; false when the system's source cannot be read (then `out`
// holds nothing of use).
bool system_random(void* out, std::size_t size) noexcept;

}  // namespace kivo
