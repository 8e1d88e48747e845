#include "server/build_layout.h"

#include <system_error>

namespace kivo::server {

std::filesystem::path executable_directory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

BuildLayout development_layout() {
  BuildLayout layout;
  layout.packaged = false;
  layout.source_dir = KIVO_SOURCE_DIR;
  layout.executable_dir = executable_directory();
  // The build copies the bridge page and the Socket.IO browser bundle next to the binary.
  layout.resource_dir = layout.executable_dir / "resources";
  return layout;
}

}  // namespace kivo::server
