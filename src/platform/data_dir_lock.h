// One server per data directory: an exclusive lock on the directory itself, held as long as the process
// keeps the DirectoryLock and let go by the system when the process ends in any way (a kill -9 included),
// so no stale lock is ever left to clear by hand. Taking the lock, or failing to, writes nothing in the
// directory. Start-up thread (and the maintenance commands that write into a data directory).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {

class DirectoryLock {
 public:
  explicit DirectoryLock(int handle) : handle_(handle) {}
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int handle_;
};

struct LockAttempt {
  std::unique_ptr<DirectoryLock> lock;  // set when the lock was taken
  bool in_use = false;                  // another process (or another open of it) holds the lock
  std::optional<long> holder_pid;       // that process, when the system tells
  std::string error;                    // why the lock could not be tried at all; empty otherwise
};

// Tries to take the lock of the existing directory `dir`, without waiting.
LockAttempt lock_directory(const std::filesystem::path& dir);

}  // namespace kivo::platform
