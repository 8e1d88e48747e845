#include "platform/log_file.h"

#include <system_error>
#include <utility>

namespace kivo::log {
namespace {

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::string name = path.filename().string();
  name += '.';
  name += std::to_string(n);
  return path.parent_path() / name;
}

}  // namespace

std::shared_ptr<LogFile> LogFile::open(std::filesystem::path path, std::string* error,
                                       std::uintmax_t max_bytes, int kept) {
  std::FILE* file = open_private_append(path, error);
  if (file == nullptr) return nullptr;
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), file, size, max_bytes, kept));
}

LogFile::LogFile(std::filesystem::path path, std::FILE* file, std::uintmax_t size, std::uintmax_t max_bytes,
                 int kept)
    : path_(std::move(path)), file_(file), size_(size), max_bytes_(max_bytes), kept_(kept < 1 ? 1 : kept) {}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::write(std::string_view line) noexcept {
  try {
    std::string text = local_time_stamp(std::chrono::system_clock::now());
    text += ' ';
    text += line;
    text += '\n';
    // A line longer than the bound gets a file of its own rather than being cut.
    if (size_ > 0 && size_ + text.size() > max_bytes_) rotate();
    if (file_ == nullptr) return;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    size_ += written;
  } catch (...) {
    // Out of memory for one line: the file misses it, standard output has it.
  }
}

void LogFile::rotate() noexcept {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(numbered(path_, kept_), ec);
  for (int n = kept_ - 1; n >= 1; --n)
    std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ec);
  std::filesystem::rename(path_, numbered(path_, 1), ec);
  std::string error;
  file_ = open_private_append(path_, &error);
  size_ = 0;
  // When the rename failed the old file is appended to: the log keeps going, a little past its bound.
  if (file_ != nullptr && ec) {
    std::error_code size_ec;
    size_ = std::filesystem::file_size(path_, size_ec);
    if (size_ec) size_ = 0;
  }
}

}  // namespace kivo::log
