#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace kivo::files::calls {

int rename_exclusive(const char*, const char*) noexcept { return ENOSYS; }

void copy_in_kernel(int, int, std::uint64_t&) noexcept {}

int sync_file_system(int) noexcept {
  ::sync();
  return 0;
}

}  // namespace kivo::files::calls
