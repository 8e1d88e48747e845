// How the process's allocator deals with large blocks: recordings, their tokens and decrypted playbacks
// are megabytes each, allocated and freed on whichever worker thread serves them. Call once at start,
// before other threads run.
//
// The servers are linked with jemalloc where the build has it (see CMakeLists.txt); its settings, compiled
// into memory_policy.cpp, keep the same rule: every block of kLargeBlockBytes or more has pages of its own
// that go back to the system as soon as it is freed, and what smaller blocks leave free is given back
// within about a second, by jemalloc's own background thread, so an idle server does not sit on it.
#pragma once

#include <cstddef>

namespace kivo {

// Blocks of at least this size are mapped on their own.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// With glibc's allocator: makes every block of kLargeBlockBytes or more a mapping of its own, given back
// to the system when it is freed. glibc otherwise raises its mapping threshold to the size of each large
// block freed, up to 32 MiB, after which such blocks come from the per-thread heaps, which keep them: a
// server that played back and saved a few hundred recordings of several MiB held hundreds of MiB long after
// the last one.
void return_large_blocks_on_free() noexcept;

}  // namespace kivo
