// A path from UTF-8 text (a command-line argument, an environment variable), the same on every system:
// constructing a path from a plain std::string reads it in the system's narrow encoding, which on Windows
// is the ANSI code page, not UTF-8. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kivo
