// flock on the directory's own descriptor: no lock file to create, and the lock belongs to the open file,
// which the kernel closes with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/data_dir_lock.h"
#include "platform/lock_holder.h"

namespace kivo::platform {

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(handle_);
}

LockAttempt lock_directory(const std::filesystem::path& dir) {
  LockAttempt attempt;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    attempt.error = std::generic_category().message(errno);
    return attempt;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      attempt.lock = std::make_unique<DirectoryLock>(fd);
      return attempt;
    }
    if (errno != EINTR) break;
  }
  const int err = errno;
  if (err == EWOULDBLOCK) {
    attempt.in_use = true;
    attempt.holder_pid = flock_holder(fd);
  } else {
    attempt.error = std::generic_category().message(err);
  }
  ::close(fd);
  return attempt;
}

}  // namespace kivo::platform
