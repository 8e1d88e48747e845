// Memory taken straight from the system a page at a time, for the large buffers (ByteBuffer's mapped
// storage) that grow while a recording arrives and must not be copied each time they do. Where the system
// can move a mapping's pages to a larger one (Linux's mremap), growing never copies; elsewhere it maps the
// new size and copies once per growth step, which ByteBuffer keeps geometric.
//
// Stateless; any thread. Failures are a null pointer, never an exception.
#pragma once

#include <cstddef>

namespace kivo::pages {

// The system's page size.
std::size_t page_size() noexcept;

// A new zero-filled, readable and writable mapping of `length` bytes (a multiple of page_size()), or
// nullptr.
void* map(std::size_t length) noexcept;

// The mapping at `data` (old_length bytes, of which the first `keep` hold what matters) grown or shrunk to
// `length` bytes; it may move. On failure nullptr, and the old mapping is untouched.
void* remap(void* data, std::size_t old_length, std::size_t length, std::size_t keep) noexcept;

// remap where the system cannot move a mapping's pages: a new mapping of `length` bytes that gets the first
// `keep` bytes, the old one given back. On failure nullptr, and the old mapping is untouched.
void* remap_by_copy(void* data, std::size_t old_length, std::size_t length, std::size_t keep) noexcept;

// Gives the mapping of `length` bytes at `data` back to the system, in steps short enough that other
// threads' allocations never wait long behind it.
void unmap(void* data, std::size_t length) noexcept;

// Advice that [data, data + length) is about to be written whole: where the system can, its pages are
// made present in one call instead of one fault each. Never changes the contents; may do nothing.
void prepare_for_writing(void* data, std::size_t length) noexcept;

}  // namespace kivo::pages
