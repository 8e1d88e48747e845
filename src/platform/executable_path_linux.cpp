#include <system_error>

#include "platform/executable_path.h"

namespace kivo {

void remember_program_argument(const char*) {}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

}  // namespace kivo
