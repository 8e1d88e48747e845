#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace kivo::files::calls {

int rename_exclusive(const char* from, const char* to) noexcept {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

void copy_in_kernel(int in, int out, std::uint64_t& bytes) noexcept {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
}

int sync_file_system(int fd) noexcept { return ::syncfs(fd) == 0 ? 0 : errno; }

}  // namespace kivo::files::calls
