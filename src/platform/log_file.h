// The log file of an installed server, a log::Sink: every line is appended with the local time at which it
// was written ("2027-03-01 14:30:05.123 +0900 Starting Server..."), to a file that only its owner may read
// or write, since the log names records and callers. The file is bounded: when a line would take it past
// `max_bytes`, it is renamed to NAME.1 (NAME.1 to NAME.2, and so on up to `kept` old files, the oldest
// dropped) and a new NAME is begun. Writing never throws and never blocks the log on a failure: a line
// that cannot be written is lost from the file only, standard output still has it. Calls come one at a
// time from the log's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace kivo::log {

inline constexpr std::uintmax_t kLogFileMaxBytes = 4 * 1024 * 1024;
inline constexpr int kLogFilesKept = 3;

class LogFile final : public Sink {
 public:
  // Opens (creating it owner-only when missing) `path` for appending; nothing and the system's reason in
  // `error` when it cannot be opened. An existing file that others may read is made owner-only.
  static std::shared_ptr<LogFile> open(std::filesystem::path path, std::string* error,
                                       std::uintmax_t max_bytes = kLogFileMaxBytes, int kept = kLogFilesKept);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string_view line) noexcept override;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  LogFile(std::filesystem::path path, std::FILE* file, std::uintmax_t size, std::uintmax_t max_bytes,
          int kept);
  void rotate() noexcept;

  std::filesystem::path path_;
  std::FILE* file_;
  std::uintmax_t size_;
  std::uintmax_t max_bytes_;
  int kept_;
};

// What the system provides for the log file (one form per system).
// `path` opened for appending, created readable and writable by its owner only, never through a symbolic
// link; an existing file loses any access of others. Null and the system's reason in `error` on failure.
std::FILE* open_private_append(const std::filesystem::path& path, std::string* error);

// `when` in local time, to the millisecond, with its offset from UTC: "2027-03-01 14:30:05.123 +0900".
std::string local_time_stamp(std::chrono::system_clock::time_point when);

}  // namespace kivo::log
