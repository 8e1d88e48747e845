// POSIX itself offers no way to learn who holds a flock lock.
#include "platform/lock_holder.h"

namespace kivo::platform {

std::optional<long> flock_holder(int) { return std::nullopt; }

}  // namespace kivo::platform
