#include <sys/stat.h>

#include <cstdio>

#include "file_access.h"

namespace kivo::testing {

::testing::AssertionResult is_owner_only(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " cannot be looked at";
  const unsigned expected = S_ISDIR(st.st_mode) ? 0700u : 0600u;
  if ((st.st_mode & 07777) == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " has mode " << access_of(path);
}

void open_to_others(const std::filesystem::path& path) {
  const bool dir = std::filesystem::is_directory(path);
  if (::chmod(path.c_str(), dir ? 0755 : 0644) != 0) ADD_FAILURE() << "cannot open " << path << " to others";
}

std::string open_to_others_in_words() { return "mode 0644"; }

std::string access_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

}  // namespace kivo::testing
