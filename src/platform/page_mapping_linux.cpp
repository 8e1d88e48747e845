#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/page_mapping.h"

namespace kivo::pages {

namespace {

// A mapping is unmapped this much at a time: each call holds the address-space lock only while it drops
// this many pages.
constexpr std::size_t kReleasePiece = 4 << 20;

}  // namespace

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* map(std::size_t length) noexcept {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* remap(void* data, std::size_t old_length, std::size_t length, std::size_t) noexcept {
  // Moves page-table entries, not bytes.
  void* p = mremap(data, old_length, length, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap(void* data, std::size_t length) noexcept {
  // From the end, so that what is left is always one mapping.
  auto* bytes = static_cast<unsigned char*>(data);
  while (length > 0) {
    const std::size_t piece = std::min(length, kReleasePiece);
    length -= piece;
    munmap(bytes + length, piece);
  }
}

void prepare_for_writing(void* data, std::size_t length) noexcept {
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

}  // namespace kivo::pages
