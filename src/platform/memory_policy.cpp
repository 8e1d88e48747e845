#include "platform/memory_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(KIVO_JEMALLOC)
// Read by jemalloc when the process starts. Blocks from oversize_threshold up come from an arena that
// gives their pages back when they are freed; the other arenas give back pages unused for
// dirty_decay_ms, which the background thread sees to also while no allocation happens.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:1048576,dirty_decay_ms:1000,background_thread:true";
}
static_assert(kivo::kLargeBlockBytes == 1048576, "the oversize threshold above is kLargeBlockBytes");
#endif

namespace kivo {

void return_large_blocks_on_free() noexcept {
#if defined(__GLIBC__)
  // Setting the threshold also turns its adjustment off.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace kivo
