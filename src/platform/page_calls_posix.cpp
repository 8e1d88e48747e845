// POSIX itself cannot move a mapping's pages nor make them present ahead of the writes.
#include "platform/page_calls.h"

namespace kivo::pages::calls {

const bool kCanMove = false;

void* move(void*, std::size_t, std::size_t) noexcept { return nullptr; }

void populate_for_writing(void*, std::size_t) noexcept {}

}  // namespace kivo::pages::calls
