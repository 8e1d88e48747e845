// Windows form of the whole-file steps. Files are opened with the wide (UTF-16) calls and handed to the C
// runtime as descriptors, so callers keep one descriptor type on every system. Owner-only is an ACL of its
// own, not inherited from the folder, granting the user alone full access; SYSTEM and the Administrators
// can reach every file whatever its ACL (as root can on POSIX systems), so `others_access` leaves them out.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "platform/file_steps.h"
#include "platform/files.h"
#include "platform/system_random.h"
#include "platform/windows_security.h"
#include "platform/windows_text.h"

namespace kivo::files {

namespace {

int last_errno() { return windows::errno_of(GetLastError()); }

// A descriptor of the C runtime for `handle`, which it then owns; -1 (the handle closed) on failure.
int descriptor_of(HANDLE handle, int flags) {
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (!system_random(bytes, sizeof bytes)) {
    const auto t = GetTickCount64() ^ GetCurrentProcessId();
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

FileStatus status_from(DWORD attributes, std::uint64_t size) {
  FileStatus status;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status.kind = FileStatus::kLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.kind = FileStatus::kDirectory;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    status.kind = FileStatus::kOther;
  } else {
    status.kind = FileStatus::kRegular;
    status.size = size;
  }
  return status;
}

}  // namespace

namespace steps {

int close_descriptor(int fd) noexcept { return ::_close(fd) == 0 ? 0 : errno; }

int create_exclusive(const std::filesystem::path& path) {
  windows::OwnerOnly owner(false);
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, owner.get(),
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = last_errno();
    return -1;
  }
  return descriptor_of(h, _O_WRONLY);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto piece = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), piece);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync(int fd) {
  // FlushFileBuffers: the file's data and its size reach the disk.
  return ::_commit(fd) == 0 ? 0 : errno;
}

}  // namespace steps

// Each copy is synced on its own: Windows cannot sync a whole volume without an administrator's rights, so
// `sync` false saves nothing here and sync_file_system has nothing left to do.
CopyResult copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool) {
  HANDLE source = CreateFileW(
      from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (source == INVALID_HANDLE_VALUE) return CopyResult{CopyResult::kOpen, last_errno()};
  UniqueFd in(descriptor_of(source, _O_RDONLY));
  if (in.get() < 0) return CopyResult{CopyResult::kOpen, errno};
  FileStatus st;
  if (int err = status_of(in.get(), st)) return CopyResult{CopyResult::kOpen, err};
  if (st.kind != FileStatus::kRegular) {
    return CopyResult{CopyResult::kOpen, st.kind == FileStatus::kDirectory ? EISDIR : EINVAL};
  }
  UniqueFd out(steps::create_exclusive(to));
  if (out.get() < 0) return CopyResult{CopyResult::kCreate, errno};
  CopyResult result;
  steps::copy_rest(in.get(), out.get(), result);
  if (result.ok()) {
    if (int err = write_sync_close(out, {})) result = CopyResult{CopyResult::kWrite, err};
  }
  if (!result.ok()) {
    if (out.get() >= 0) out.close();
    DeleteFileW(to.c_str());
  }
  return result;
}

ReadableFile open_regular_file(const std::filesystem::path& path) {
  ReadableFile file;
  // The entry itself, a link (reparse point) not followed; a device or pipe name is no regular file.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    file.err = last_errno();
    return file;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    file.err = EINVAL;
    return file;
  }
  UniqueFd fd(descriptor_of(h, _O_RDONLY));
  if (fd.get() < 0) {
    file.err = errno;
    return file;
  }
  FileStatus st;
  if (const int err = status_of(fd.get(), st)) {
    file.err = err;
    return file;
  }
  if (st.kind != FileStatus::kRegular) {
    file.err = st.kind == FileStatus::kLink ? ELOOP : st.kind == FileStatus::kDirectory ? EISDIR : EINVAL;
    return file;
  }
  file.size = st.size;
  file.fd = std::move(fd);
  return file;
}

int sync_file_system(const std::filesystem::path&) { return 0; }

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, bool) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, in one step.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return last_errno();
}

// NTFS journals its directory entries; a directory cannot be flushed without an administrator's rights.
void sync_directory(const std::filesystem::path&) {}

UniqueFd open_for_reading(const std::filesystem::path& path) {
  // Backup semantics: a directory opens too, and is told by its status, as on POSIX systems.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = last_errno();
    return UniqueFd(-1);
  }
  return UniqueFd(descriptor_of(h, _O_RDONLY));
}

int status_of(int fd, FileStatus& status) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    // Not a file on disk (a pipe, a console).
    if (GetFileType(h) != FILE_TYPE_DISK) {
      status = FileStatus{};
      return 0;
    }
    return last_errno();
  }
  status = status_from(info.dwFileAttributes,
                       (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return 0;
}

int entry_status(const std::filesystem::path& path, FileStatus& status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_errno();
  status = status_from(data.dwFileAttributes,
                       (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return 0;
}

long long read_some(int fd, void* out, std::size_t n) {
  return ::_read(fd, out, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
}

long long read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, out, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = last_errno();
    return -1;
  }
  return got;
}

int remove_file(const std::filesystem::path& path) { return DeleteFileW(path.c_str()) ? 0 : last_errno(); }

int remove_empty_directory(const std::filesystem::path& path) {
  return RemoveDirectoryW(path.c_str()) ? 0 : last_errno();
}

// Replacing a file is refused (access denied, a sharing violation) while another replacement of it is
// under way (two revisions of one note at once) or another program holds it open without sharing its
// deletion, as a virus scanner or a backup program looking at a new file does. Such holds are brief, so
// the move is tried again for up to 2 s before its error is answered.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr DWORD kRetryMs = 10;
  constexpr DWORD kRetryForMs = 2000;
  for (DWORD waited = 0;; waited += kRetryMs) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || waited >= kRetryForMs) {
      return windows::errno_of(error);
    }
    Sleep(kRetryMs);
  }
}

int create_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& created) {
  windows::OwnerOnly owner(true);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = prefix;
    name += random_suffix();
    if (CreateDirectoryW(name.c_str(), owner.get())) {
      created = name;
      return 0;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_errno();
  }
  return EEXIST;
}

std::optional<std::string> others_access(const std::filesystem::path& path) {
  return windows::others_access(path);
}

}  // namespace kivo::files
