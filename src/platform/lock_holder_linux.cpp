#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/lock_holder.h"

namespace kivo::platform {

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF", the device as hex major
// and minor numbers, the inode in decimal, the process id as this process's namespace sees it. Lines of
// waiters ("1: -> FLOCK ...") do not parse and are passed over.
std::optional<long> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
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

}  // namespace kivo::platform
