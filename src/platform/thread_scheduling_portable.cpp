#include "platform/thread_scheduling.h"

namespace kivo {

// Systems without per-thread slices keep their scheduler's own choice.
int prefer_short_slices() noexcept { return 0; }

}  // namespace kivo
