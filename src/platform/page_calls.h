// The page-mapping calls that only some POSIX kernels have, for page_mapping_posix.cpp: where the kernel
// lacks one, it says so (or does nothing) and the caller takes the portable road. Stateless; any thread.
#pragma once

#include <cstddef>

namespace kivo::pages::calls {

// Whether move() exists on this system.
extern const bool kCanMove;

// The mapping at `data` grown or shrunk to `length` bytes by moving its page-table entries, not its bytes
// (it may move); nullptr on failure, the old mapping untouched. Only where kCanMove.
void* move(void* data, std::size_t old_length, std::size_t length) noexcept;

// Makes the pages of [data, data + length) present for writing in one call where the kernel can; may do
// nothing. Never changes the contents.
void populate_for_writing(void* data, std::size_t length) noexcept;

}  // namespace kivo::pages::calls
