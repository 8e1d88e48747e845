#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/executable_path.h"

namespace kivo {
namespace {

// Set once by main, before other threads start.
std::filesystem::path& remembered() {
  static std::filesystem::path path;
  return path;
}

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A bare name is looked up on PATH as execvp did.
std::filesystem::path found_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

void remember_program_argument(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return;
  const std::string_view arg = argv0;
  std::filesystem::path p = arg.find('/') == std::string_view::npos ? found_on_path(arg) : arg;
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(p, ec);
  if (!ec) remembered() = resolved;
}

std::filesystem::path executable_path() { return remembered(); }

}  // namespace kivo
