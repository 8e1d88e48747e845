// The whole-file steps that are one logic on every system, built on each system's native steps.
#include <cerrno>
#include <vector>

#include "platform/file_steps.h"
#include "platform/files.h"

namespace kivo::files {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) steps::close_descriptor(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) steps::close_descriptor(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() {
  const int err = steps::close_descriptor(fd_);
  fd_ = -1;
  return err;
}

int write_sync_close(UniqueFd& fd, std::string_view data) {
  if (int err = steps::write_all(fd.get(), data)) return err;
  if (int err = steps::sync(fd.get())) return err;
  return fd.close();
}

NewFile::NewFile(std::filesystem::path path)
    : path_(std::move(path)), fd_(steps::create_exclusive(path_)), create_error_(fd_.get() < 0 ? errno : 0) {}

NewFile::~NewFile() {
  // The file is this object's own and incomplete: of no use to anyone.
  if (create_error_ == 0 && !committed_) {
    if (fd_.get() >= 0) fd_.close();
    remove_file(path_);
  }
}

int NewFile::write(std::string_view data) {
  if (create_error_ != 0) return create_error_;
  if (fd_.get() < 0) return EBADF;
  return steps::write_all(fd_.get(), data);
}

int NewFile::commit() {
  if (create_error_ != 0) return create_error_;
  if (fd_.get() < 0) return EBADF;
  if (int err = steps::sync(fd_.get())) return err;
  const int err = fd_.close();
  committed_ = err == 0;
  return err;
}

WriteResult write_new_file(const std::filesystem::path& path, std::string_view data) {
  NewFile file(path);
  if (file.create_error() != 0) return WriteResult{WriteResult::kCreate, file.create_error()};
  int err = file.write(data);
  if (err == 0) err = file.commit();
  if (err != 0) return WriteResult{WriteResult::kWrite, err};
  return WriteResult{};
}

void steps::copy_rest(int in, int out, CopyResult& result) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long n = read_some(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = CopyResult{CopyResult::kRead, errno};
      return;
    }
    if (n == 0) return;
    if (int err = steps::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      result = CopyResult{CopyResult::kWrite, err};
      return;
    }
    result.bytes += static_cast<std::uint64_t>(n);
  }
}

int read_up_to(const ReadableFile& file, std::string& out) {
  out.resize(static_cast<std::size_t>(file.size));
  std::size_t have = 0;
  while (have < out.size()) {
    const long long n = read_at(file.fd.get(), out.data() + have, out.size() - have, have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return 0;
}

}  // namespace kivo::files
