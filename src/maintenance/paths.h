// Paths as the maintenance commands take them from the command line: made absolute against the working
// directory and normalised, without a trailing separator, so that names and parents compare as written.
#pragma once

#include <filesystem>
#include <system_error>

namespace kivo::maintenance {

inline std::filesystem::path normal_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  a = (ec ? p : a).lexically_normal();
  if (a.has_relative_path() && a.filename().empty()) a = a.parent_path();
  return a;
}

}  // namespace kivo::maintenance
