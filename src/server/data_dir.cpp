#include "server/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/home_directory.h"
#include "platform/owner_only.h"
#include "platform/utf8_path.h"

namespace kivo::server {
namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path packaged_data_dir(OperatingSystem os, const std::filesystem::path& home,
                                        const EnvLookup& env) {
  std::filesystem::path base;
  switch (os) {
    case OperatingSystem::kWindows:
      if (auto appdata = non_empty(env, "APPDATA")) {
        base = utf8_path(*appdata);
      } else {
        base = home / "AppData" / "Roaming";
      }
      break;
    case OperatingSystem::kMacOS:
      base = home / "Library" / "Application Support";
      break;
    case OperatingSystem::kOther:
      if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) {
        base = utf8_path(*xdg);
      } else {
        base = home / ".config";
      }
      break;
  }
  return base / "KIVO" / "recordings";
}

std::filesystem::path development_data_dir(const std::filesystem::path& source_dir) {
  return source_dir / "recordings";
}

std::filesystem::path choose_data_dir(const BuildLayout& layout,
                                      const std::optional<std::filesystem::path>& override_dir,
                                      OperatingSystem os, const std::filesystem::path& home,
                                      const EnvLookup& env) {
  if (override_dir) {
    // Rows store full paths of record files, so a relative directory is pinned to where we started.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(*override_dir, ec);
    return ec ? *override_dir : absolute.lexically_normal();
  }
  if (layout.packaged) return packaged_data_dir(os, home, env);
  return development_data_dir(layout.source_dir);
}

std::optional<std::string> ensure_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(dir, ec);
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return std::nullopt;
    return std::make_error_code(std::errc::not_a_directory).message();
  }
  // The parents as any folder; the data directory itself its owner's alone from the start.
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();  // "DIR/" too
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec.message();
  }
  if (const int err = platform::create_owner_only_directory(target); err != 0) {
    if (err == EEXIST && std::filesystem::is_directory(target, ec)) return std::nullopt;
    return std::generic_category().message(err);
  }
  return std::nullopt;
}

std::filesystem::path home_directory() { return kivo::home_directory(); }

}  // namespace kivo::server
