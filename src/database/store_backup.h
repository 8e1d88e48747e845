// A consistent copy of the session database, for the backup command: SQLite's online backup from a
// read-only connection, so the copy is one state of the database even while a running server writes to
// it, and the source is never changed. Any thread; takes the source's read lock a few MiB at a time.
#pragma once

#include <filesystem>

namespace kivo::db {

// Copies `dir`/patient_data.db into `dest_file`, which must not exist yet; it is created readable and
// writable by the owner only, and is removed again when the copy fails. A source that stays locked by
// writers is waited for up to a minute. Throws StoreError.
void backup_database(const std::filesystem::path& dir, const std::filesystem::path& dest_file);

}  // namespace kivo::db
