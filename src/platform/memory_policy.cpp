#include "platform/memory_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo {

void return_large_blocks_on_free() noexcept {
#if defined(__GLIBC__)
  // Setting the threshold also turns its adjustment off.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace kivo
