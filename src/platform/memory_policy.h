// How the process's allocator deals with large blocks: recordings, their tokens and decrypted playbacks
// are megabytes each, allocated and freed on whichever worker thread serves them. Call once at start,
// before other threads run.
#pragma once

#include <cstddef>

namespace kivo {

// Blocks of at least this size are mapped on their own.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Makes every block of kLargeBlockBytes or more a mapping of its own, given back to the system when it is
// freed. glibc otherwise raises its mapping threshold to the size of each large block freed, up to 32 MiB,
// after which such blocks come from the per-thread heaps, which keep them: a server that played back and
// saved a few hundred recordings of several MiB held hundreds of MiB long after the last one.
void return_large_blocks_on_free() noexcept;

}  // namespace kivo
