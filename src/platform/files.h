// Files written whole: the low-level steps that make a file either complete and durable or absent. A new
// file is created exclusively, owner-only, written in full, synced and closed before it counts; a rename
// can refuse to replace what is already there; a directory is synced so that a new entry survives a
// crash. Failures are errno values (0 for success): what a failure means and how it is told stays with
// the caller. Stateless; any thread.
//
// Owner-only means mode 0600 (0700 for a directory) on POSIX systems, and on Windows an ACL of its own,
// not inherited, that grants the user alone full access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::files {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now so that a failing close is seen, which for a written file is part of whether the write
  // succeeded; returns 0 or the errno.
  int close();

 private:
  int fd_;
};

// Writes all of `data` to `fd`, syncs it and closes it; returns 0 or the errno of the first failure.
int write_sync_close(UniqueFd& fd, std::string_view data);

// Which step of write_new_file failed, with its errno. A failure at kWrite removed the file again.
struct WriteResult {
  enum Step { kDone, kCreate, kWrite };
  Step step = kDone;
  int err = 0;
  bool ok() const { return step == kDone; }
};

// A new file being written: created exclusively, readable and writable by the owner only (a symbolic link
// in its place counts as existing), filled by write(), and made complete by commit(), which syncs and
// closes it. Until commit() succeeds the file counts as incomplete and is removed when the object goes
// away, so a failed or abandoned write (a full disk, a throwing producer) leaves nothing behind. The
// directory entry is not synced; see sync_directory. One thread at a time.
class NewFile {
 public:
  explicit NewFile(std::filesystem::path path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // 0 when the file was created, otherwise the errno (EEXIST when the name is taken); nothing else works
  // then.
  int create_error() const { return create_error_; }
  // Appends all of `data`; 0 or the errno.
  int write(std::string_view data);
  // Syncs and closes; 0 or the errno. A file that fails here is removed.
  int commit();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  int create_error_;
  bool committed_ = false;
};

// Creates `path`, which must not exist yet (a symbolic link in its place counts as existing, EEXIST),
// readable and writable by the owner only, and writes `data` whole with write_sync_close. The directory
// entry is not synced; see sync_directory.
WriteResult write_new_file(const std::filesystem::path& path, std::string_view data);

// Which step of copy_to_new_file failed, with its errno; kRead and kWrite removed the new file again.
struct CopyResult {
  enum Step { kDone, kOpen, kCreate, kRead, kWrite };
  Step step = kDone;
  int err = 0;
  std::uint64_t bytes = 0;  // copied, when done
  bool ok() const { return step == kDone; }
};

// Copies the regular file `from` (opened without following a symbolic link; anything but a regular file
// fails at kOpen) into `to`, created as for write_new_file, streamed in pieces, synced (unless `sync` is
// false: a caller copying many files syncs them all at once with sync_file_system) and closed. `from` is
// only read.
CopyResult copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool sync = true);

// A regular file opened for reading, with its size when it was opened.
struct ReadableFile {
  int err = 0;  // 0, or why it could not be opened: EINVAL for what is no regular file, ELOOP for a link
  UniqueFd fd{-1};
  std::uint64_t size = 0;
  bool ok() const { return err == 0; }
};

// Opens `path` for reading only when it is a regular file: a symbolic link in its place is refused, and so
// is a FIFO, a socket or a device, which is looked at before it is opened and then opened so that nothing
// waits on it (no reader blocks on a FIFO, no terminal becomes the process's). Never blocks.
ReadableFile open_regular_file(const std::filesystem::path& path);

// Reads the whole of an open regular file into `out`, but never more than `size` bytes (what the file held
// when it was opened), so a file that grows while it is read cannot hold the reader. 0 or the errno; a file
// that shrank meanwhile gives what it still holds.
int read_up_to(const ReadableFile& file, std::string& out);

// Writes everything of the file system that holds `path` to its disk (syncfs; all file systems where the
// kernel has no such call); returns 0 or the errno.
int sync_file_system(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist, atomically: renameat2(RENAME_NOREPLACE) where the
// kernel has it, or link + unlink on file systems without it (`force_link` takes that road directly), and
// on file systems without hard links either, a look for `to` right before a plain rename. Returns 0, or the
// errno of the failure (EEXIST when `to` is taken); `from` is untouched on failure.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool force_link = false);

// A name for a file that becomes `final_path` once it is whole: in the same directory (so a rename puts it
// in place), starting with a dot, `.{final name}.tmp-{process id}-{n}`, n counting up within the process.
// Two calls never give the same name.
std::filesystem::path temporary_path(const std::filesystem::path& final_path);

// True for a name that temporary_path gives. Such a file is a write that has not finished; one found at
// start-up belongs to a write that was cut off (the process ended) and is of no use.
bool is_temporary_name(std::string_view file_name);

// Removes every regular file in `dir` (not below it) whose name is_temporary_name. Only for a directory
// that no one else writes into at the time. Answers the names removed; `failures` gets one text per file
// that could not be.
std::vector<std::string> remove_temporary_files(const std::filesystem::path& dir,
                                                std::vector<std::string>* failures = nullptr);

// Best effort: makes a rename or a new entry in `dir` (empty: the working directory) survive a crash.
// File systems that cannot sync a directory are let be.
void sync_directory(const std::filesystem::path& dir);

// What an entry of the file system is, as far as the callers ask.
struct FileStatus {
  enum Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = kOther;
  std::uint64_t size = 0;
};

// Opens an existing file to read it: never waits for a FIFO's writer, never becomes a controlling
// terminal, never passes to a child process. The descriptor is negative on failure, with errno set.
UniqueFd open_for_reading(const std::filesystem::path& path);

// The open file's status (fstat); 0 or the errno.
int status_of(int fd, FileStatus& status);
// The status of the entry itself, a symbolic link not followed (lstat); 0 or the errno (ENOENT when there
// is no entry of that name).
int entry_status(const std::filesystem::path& path, FileStatus& status);

// Reads up to `n` bytes at the file position (read) or at `offset` (pread, the position untouched): the
// count read, 0 at the end, or -1 with errno set.
long long read_some(int fd, void* out, std::size_t n);
long long read_at(int fd, void* out, std::size_t n, std::uint64_t offset);

// Removes the file `path` (not a directory); 0 or the errno.
int remove_file(const std::filesystem::path& path);
// Removes the empty directory `path`; 0 or the errno.
int remove_empty_directory(const std::filesystem::path& path);
// Renames `from` to `to`, replacing what `to` was in one step; 0 or the errno.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new owner-only directory named `prefix` followed by six random characters (mkdtemp); 0 or the
// errno.
int create_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& created);

// How others than the owner may reach the file `path` (not followed when a link), in words for a report:
// "mode 0644" on POSIX systems, the kind of access granted to others on Windows; nothing when only the
// owner may, or when it cannot be told.
std::optional<std::string> others_access(const std::filesystem::path& path);

}  // namespace kivo::files
