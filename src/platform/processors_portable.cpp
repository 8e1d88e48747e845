#include <algorithm>
#include <thread>

#include "platform/processors.h"

namespace kivo {

std::size_t usable_processors() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace kivo
