#include "server/build_layout.h"

#include <system_error>

#include "platform/executable_path.h"

namespace kivo::server {

std::filesystem::path installed_resource_dir(const std::filesystem::path& executable_dir) {
  return (executable_dir / KIVO_RESOURCE_DIR_FROM_BIN).lexically_normal();
}

std::filesystem::path installed_settings_file(const std::filesystem::path& executable_dir) {
  std::filesystem::path prefix = (executable_dir / KIVO_PREFIX_FROM_BIN).lexically_normal();
  if (!prefix.has_filename()) prefix = prefix.parent_path();  // "/usr/" from "/usr/bin/.."
  const std::filesystem::path etc =
      prefix.filename() == "usr" ? prefix.parent_path() / "etc" : prefix / "etc";
  return etc / "kivo-corvana" / "kivo-server.env";
}

std::filesystem::path executable_directory() { return executable_path().parent_path(); }

BuildLayout detect_layout(const std::filesystem::path& executable_dir,
                          const std::filesystem::path& source_dir,
                          const std::function<bool(const std::filesystem::path&)>& is_file) {
  BuildLayout layout;
  layout.executable_dir = executable_dir;
  const std::filesystem::path installed = installed_resource_dir(executable_dir);
  if (!executable_dir.empty() && is_file(installed / "bridge.html")) {
    layout.packaged = true;
    layout.resource_dir = installed;
    layout.settings_file = installed_settings_file(executable_dir);
    return layout;
  }
  layout.source_dir = source_dir;
  // The build copies the bridge page and the Socket.IO browser bundle next to the binary.
  layout.resource_dir = executable_dir / "resources";
  return layout;
}

BuildLayout current_layout() {
  return detect_layout(executable_directory(), KIVO_SOURCE_DIR, [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  });
}

}  // namespace kivo::server
