// The restore of a backup (data_backup.h) into a data directory that holds no records: a new or empty
// directory, or one a server started in and saved nothing to. What the backup holds goes in as it is: its
// database (through SQLite, as a consistent copy), every key file and every record file; the rows keep
// the paths they hold, and the server finds each file by its name in the directory it now lies in.
//
// Nothing in the destination is replaced: a key already there is kept under another key file's name (so it
// stays in the key ring), a record file of the same name as one of the backup's refuses the restore before
// anything is copied, and a destination with records refuses it too. The destination is locked as a
// server locks it, so no server runs on it meanwhile. The backup is only read. One call, one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::maintenance {

struct RestoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RestoreResult {
  std::filesystem::path dest;
  std::int64_t records = 0;
  std::uint64_t files_copied = 0;       // key files and record files
  std::vector<std::string> kept_aside;  // "kivo.key -> kivo.key.replaced.<unix seconds>"
  std::vector<std::string> skipped;     // files of the backup that are no record or key file, with why
};

// Restores the backup in `backup` into `dest`. Throws RestoreError when it cannot or must not; what it
// copied before failing is removed again.
RestoreResult restore_data_dir(const std::filesystem::path& backup, const std::filesystem::path& dest);

}  // namespace kivo::maintenance
