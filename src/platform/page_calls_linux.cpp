#include <sys/mman.h>

#include <cstdint>

#include "platform/page_calls.h"
#include "platform/page_mapping.h"

namespace kivo::pages::calls {

const bool kCanMove = true;

void* move(void* data, std::size_t old_length, std::size_t length) noexcept {
  void* p = mremap(data, old_length, length, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void populate_for_writing(void* data, std::size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the range; kernels before 5.14 refuse the advice and nothing else changes.
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + length) / page * page;
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  // Large pages where the system offers them on request: a 2 MiB page is faulted in and cleared in one step
  // instead of 512, which for a buffer of tens of MiB saves most of the time its first writing costs.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)length;
#endif
}

}  // namespace kivo::pages::calls
