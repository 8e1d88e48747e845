// flock on the directory's own descriptor: no lock file to create, and the lock belongs to the open file,
// which the kernel closes with the process. The holder's process id comes from /proc/locks where the
// system has one (Linux); elsewhere it stays untold.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/data_dir_lock.h"

namespace kivo::platform {
namespace {

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF", the device as hex major
// and minor numbers, the inode in decimal. Lines of waiters ("1: -> FLOCK ...") are skipped.
std::optional<long> flock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, type, advisory, access, device;
    long pid = 0;
    if (!(in >> number >> type >> advisory >> access >> pid >> device) || type != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino && pid > 0)
      return pid;
  }
  return std::nullopt;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(handle_);
}

LockAttempt lock_directory(const std::filesystem::path& dir) {
  LockAttempt attempt;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    attempt.error = std::system_category().message(errno);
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
    struct stat st {};
    if (::fstat(fd, &st) == 0) attempt.holder_pid = flock_holder(st);
  } else {
    attempt.error = std::system_category().message(err);
  }
  ::close(fd);
  return attempt;
}

}  // namespace kivo::platform
