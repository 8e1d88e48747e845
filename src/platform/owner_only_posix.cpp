// The group and other permission bits: cleared, with the owner's bits kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/owner_only.h"

namespace kivo::platform {
namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

int create_owner_only_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), S_IRWXU) != 0) return errno;
  // mkdir leaves out what the umask takes, never adds: 0700 stands as asked.
  return 0;
}

Tightening make_owner_only(const std::filesystem::path& path) {
  Tightening result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP) result.error = std::generic_category().message(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = std::generic_category().message(errno);
  } else if ((st.st_mode & kOthers) != 0) {
    if (::fchmod(fd, st.st_mode & ~kOthers & 07777) == 0) {
      result.changed = true;
      result.before = mode_text(st.st_mode);
    } else {
      result.error = std::generic_category().message(errno);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace kivo::platform
