// The backup of a data directory, also while a server is using it: a consistent copy of the session
// database (SQLite's online backup), the key file with any set-aside key files, and every file a row of
// that copy names, into a new or empty destination readable by the owner only.
//
// Nothing in the source is changed or removed: the database is read through a read-only connection, every
// other file is only opened for reading. The copy is built in a hidden staging directory (beside a new
// destination, or inside an empty one) and only moved into place at the end, the database last, so a
// backup cut short leaves no destination that looks complete. The rows keep the source's paths; the
// server finds each file by its name wherever the copy is put (data_restore.h). Files are copied on several
// threads; call from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::maintenance {

struct BackupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BackupOptions {
  // Called with (files copied, files to copy, bytes copied) once `progress_after` has passed since the
  // start and then at most once per `progress_every`, from any thread of the copy, one call at a time.
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> on_progress;
  std::chrono::milliseconds progress_after{2000};
  std::chrono::milliseconds progress_every{1000};
};

struct BackupResult {
  std::filesystem::path source;
  std::filesystem::path dest;
  std::int64_t records = 0;
  std::uint64_t files_copied = 0;       // the key files included
  std::uint64_t bytes_copied = 0;       // of those files, the database not included
  std::vector<std::string> not_copied;  // "name: why", for files the source lacks or cannot give
};

// Copies the data directory `source` into `dest`, which must not exist (its parent must) or be an empty
// directory, and must not lie inside `source`. Throws BackupError when the copy cannot be made; nothing
// of it is left behind then.
BackupResult backup_data_dir(const std::filesystem::path& source, const std::filesystem::path& dest,
                             const BackupOptions& options = {});

}  // namespace kivo::maintenance
