#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/page_calls.h"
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

void* remap(void* data, std::size_t old_length, std::size_t length, std::size_t keep) noexcept {
  if (calls::kCanMove) return calls::move(data, old_length, length);
  return remap_by_copy(data, old_length, length, keep);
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
  calls::populate_for_writing(data, length);
}

}  // namespace kivo::pages
