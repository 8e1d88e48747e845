#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_calls.h"
#include "platform/file_steps.h"

namespace kivo::files {

namespace steps {

int close_descriptor(int fd) noexcept { return ::close(fd) == 0 ? 0 : errno; }

int create_exclusive(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace steps

CopyResult copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool sync) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) return CopyResult{CopyResult::kOpen, errno};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return CopyResult{CopyResult::kOpen, errno};
  if (!S_ISREG(st.st_mode)) return CopyResult{CopyResult::kOpen, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};

  UniqueFd out(steps::create_exclusive(to));
  if (out.get() < 0) return CopyResult{CopyResult::kCreate, errno};
  CopyResult result;
  // In the kernel where the file system can; any failure there goes on below, by reads and writes from
  // where it stopped, which tell a failing source from a failing destination.
  calls::copy_in_kernel(in.get(), out.get(), result.bytes);
  steps::copy_rest(in.get(), out.get(), result);
  if (result.ok()) {
    const int err = sync ? write_sync_close(out, {}) : out.close();
    if (err != 0) result = CopyResult{CopyResult::kWrite, err};
  }
  if (!result.ok()) ::unlink(to.c_str());
  return result;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, bool force_link) {
  if (!force_link) {
    const int err = calls::rename_exclusive(from.c_str(), to.c_str());
    if (err == 0) return 0;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  }
  // link() refuses an existing target, which is what makes this road safe too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  const int err = errno;
  if (err != EPERM && err != ENOSYS && err != ENOTSUP) return err;
  // A file system with neither (some FUSE mounts): look right before renaming rather than never saving.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

ReadableFile open_regular_file(const std::filesystem::path& path) {
  // A name that another file is renamed onto between the look and the open (a SOAP note rewritten) is
  // looked at again, so a reader gets the old file or the new one, each whole, never a refusal.
  constexpr int kAttempts = 4;
  ReadableFile file;
  for (int attempt = 1;; ++attempt) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
      file.err = errno;
      return file;
    }
    if (S_ISLNK(before.st_mode)) {
      file.err = ELOOP;
      return file;
    }
    if (!S_ISREG(before.st_mode)) {
      file.err = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
      return file;
    }
    // Whatever took the name since the look is opened without waiting and refused below unless it is that
    // same regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      file.err = errno;
      if (file.err == ENOENT && attempt < kAttempts) continue;
      return file;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      file.err = errno;
      return file;
    }
    if (st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
      file.err = EINVAL;
      if (S_ISREG(st.st_mode) && attempt < kAttempts) continue;
      return file;
    }
    file.err = 0;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.fd = std::move(fd);
    return file;
  }
}

int sync_file_system(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  return calls::sync_file_system(fd.get());
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

namespace {

FileStatus status_from(const struct stat& st) {
  FileStatus status;
  status.kind = S_ISREG(st.st_mode)   ? FileStatus::kRegular
                : S_ISDIR(st.st_mode) ? FileStatus::kDirectory
                : S_ISLNK(st.st_mode) ? FileStatus::kLink
                                      : FileStatus::kOther;
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return status;
}

}  // namespace

int status_of(int fd, FileStatus& status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  status = status_from(st);
  return 0;
}

int entry_status(const std::filesystem::path& path, FileStatus& status) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  status = status_from(st);
  return 0;
}

long long read_some(int fd, void* out, std::size_t n) { return ::read(fd, out, n); }

long long read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  return ::pread(fd, out, n, static_cast<off_t>(offset));
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int remove_empty_directory(const std::filesystem::path& path) {
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int create_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& created) {
  std::string name = prefix.string() + "XXXXXX";
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) return errno;
  created = name;
  return 0;
}

std::optional<std::string> others_access(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(buf);
}

}  // namespace kivo::files
