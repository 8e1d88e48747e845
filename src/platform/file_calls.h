// The file calls that only some POSIX kernels have, for files_posix.cpp: each answers ENOSYS (or does
// nothing) where the kernel lacks it, and the caller takes the portable road. Stateless; any thread.
#pragma once

#include <cstdint>

namespace kivo::files::calls {

// Renames `from` to `to` unless `to` exists, in one step (EEXIST then); 0 or the errno, ENOSYS where the
// kernel has no such rename.
int rename_exclusive(const char* from, const char* to) noexcept;

// Copies from `in` to `out` inside the kernel, from their current offsets, as far as it goes; adds what
// it copied to `bytes`. Whatever it could not copy (none at all, where the kernel cannot) is left for
// reads and writes from where it stopped.
void copy_in_kernel(int in, int out, std::uint64_t& bytes) noexcept;

// Writes everything of the file system that holds the open file `fd` to its disk; 0 or the errno. Where
// the kernel cannot sync one file system, all of them.
int sync_file_system(int fd) noexcept;

}  // namespace kivo::files::calls
