#include <algorithm>
#include <cstring>

#include "platform/page_mapping.h"

namespace kivo::pages {

void* remap_by_copy(void* data, std::size_t old_length, std::size_t length, std::size_t keep) noexcept {
  void* p = map(length);
  if (p == nullptr) return nullptr;
  std::memcpy(p, data, std::min({keep, old_length, length}));
  unmap(data, old_length);
  return p;
}

}  // namespace kivo::pages
