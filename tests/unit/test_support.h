// Test helpers: a temporary directory that goes away with everything in it, whole-file reads and writes,
// an environment made of a map, and the standard output a piece of code writes (its log lines); what only
// POSIX systems can do is in posix_test_support.h. For the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"

namespace kivo::testing {

// A fresh directory `{prefix}-XXXXXX` in the system's temporary directory, made on construction and
// removed with all it holds on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    const std::filesystem::path name = std::filesystem::temp_directory_path() / (std::string(prefix) + "-");
    if (const int err = files::create_unique_directory(name, path_)) {
      throw std::system_error(err, std::generic_category(), "cannot make a directory like " + name.string());
    }
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights on the directory away; without them nothing in it goes.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; empty when there is none.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the file at `path` hold exactly `content`.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An environment lookup that answers from `vars` alone.
inline std::function<std::optional<std::string>(const std::string&)> env_of(
    std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs `f` and returns what it wrote to standard output; the capture ends also when `f` throws.
template <typename F>
std::string captured_stdout(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    std::forward<F>(f)();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace kivo::testing
