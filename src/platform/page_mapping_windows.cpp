#include <windows.h>

#include "platform/page_mapping.h"

namespace kivo::pages {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

void* map(std::size_t length) noexcept {
  return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* remap(void* data, std::size_t old_length, std::size_t length, std::size_t keep) noexcept {
  // Windows cannot move a reservation's pages.
  return remap_by_copy(data, old_length, length, keep);
}

// A reservation is released whole (VirtualFree takes no part of one).
void unmap(void* data, std::size_t) noexcept { VirtualFree(data, 0, MEM_RELEASE); }

void prepare_for_writing(void*, std::size_t) noexcept {}

}  // namespace kivo::pages
