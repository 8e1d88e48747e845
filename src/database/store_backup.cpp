#include "database/store_backup.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <system_error>

#include "database/session_store.h"
#include "database/sqlite_connection.h"
#include "platform/files.h"

namespace kivo::db {
namespace {

using sqlite::Connection;

constexpr auto kLockedLimit = std::chrono::seconds(60);
constexpr int kRetryPauseMs = 50;
constexpr int kPagesPerStep = 1024;

// Copies in steps of a few MiB, each under the source's read lock, so a server that wants to write waits
// for one step at most (it has a 5 s busy timeout), never for the whole copy. A write between two steps
// makes SQLite start the copy over, which keeps it one state of the database.
void copy_pages(const Connection& source, const Connection& dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (backup == nullptr) throw StoreError(sqlite3_errmsg(dest.handle()));
  auto give_up = std::chrono::steady_clock::now() + kLockedLimit;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_OK) {
      give_up = std::chrono::steady_clock::now() + kLockedLimit;
      continue;
    }
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (std::chrono::steady_clock::now() > give_up) break;
    sqlite3_sleep(kRetryPauseMs);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    std::string message = sqlite3_errstr(rc);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) message += " (the database stayed in use for a minute)";
    throw StoreError(message);
  }
}

}  // namespace

void backup_database(const std::filesystem::path& dir, const std::filesystem::path& dest_file) {
  // An empty file is an empty database; creating it ourselves makes it owner-only, and SQLite gives its
  // journal the same permissions.
  const files::WriteResult created = files::write_new_file(dest_file, {});
  if (!created.ok()) {
    throw StoreError(std::generic_category().message(created.err) + ": " + dest_file.string());
  }
  try {
    Connection source(dir / DB_NAME, Connection::Open::kReadOnly);
    Connection dest(dest_file, Connection::Open::kExisting);
    copy_pages(source, dest);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(dest_file, ec);
    throw;
  }
}

}  // namespace kivo::db
