#include "database/sqlite_connection.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace kivo::db::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// How often a writer in its turn looks again at another program's lock.
constexpr int kBusyPollMs = 10;
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 4194304";

[[noreturn]] void fail(sqlite3* db) { throw StoreError(sqlite3_errmsg(db)); }

}  // namespace

struct WriterTurn::Writers {
  std::mutex turn;
  std::mutex mutex;  // guards blocked_since
  // When a writer holding the turn first found another program's lock, while that may still be there: set
  // by the busy wait, cleared by a turn that ends without giving up on it.
  std::optional<std::chrono::steady_clock::time_point> blocked_since;
};

namespace {

// The writers of each database file this process writes, by its absolute name; kept for the process's
// life (a server writes one file).
WriterTurn::Writers& writers_of(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<WriterTurn::Writers>> registry;
  std::error_code ec;
  std::filesystem::path name = std::filesystem::absolute(file, ec);
  if (ec) name = file;
  const std::lock_guard<std::mutex> hold(registry_mutex);
  std::unique_ptr<WriterTurn::Writers>& slot = registry[name.lexically_normal().string()];
  if (!slot) slot = std::make_unique<WriterTurn::Writers>();
  return *slot;
}

}  // namespace

WriterTurn::WriterTurn(const std::filesystem::path& file)
    : writers_(writers_of(file)), lock_(writers_.turn) {}

WriterTurn::~WriterTurn() {
  if (gave_up_) return;
  const std::lock_guard<std::mutex> hold(writers_.mutex);
  writers_.blocked_since.reset();
}

void WriterTurn::wait_when_busy(Connection& connection) {
  sqlite3_busy_handler(connection.handle(), &WriterTurn::on_busy, this);
}

int WriterTurn::on_busy(void* self, int) {
  auto* turn = static_cast<WriterTurn*>(self);
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> hold(turn->writers_.mutex);
    if (!turn->writers_.blocked_since) turn->writers_.blocked_since = now;
    if (now - *turn->writers_.blocked_since >= std::chrono::milliseconds(kBusyTimeoutMs)) {
      turn->gave_up_ = true;
      return 0;
    }
  }
  sqlite3_sleep(kBusyPollMs);
  return 1;
}

Connection::Connection(const std::filesystem::path& file, Open mode) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which makes connections on
  // different threads wait for each other; nothing here reads them. Set once, before SQLite starts up.
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
  // An absolute name never starts with "file:", so SQLite never reads it as a URI with options.
  std::error_code ec;
  std::filesystem::path name = std::filesystem::absolute(file, ec);
  if (ec) name = file;
  // A connection lives within one operation on one thread, so it needs no mutex of its own.
  int flags = mode == Open::kReadOnly
                  ? SQLITE_OPEN_READONLY
                  : SQLITE_OPEN_READWRITE | (mode == Open::kCreate ? SQLITE_OPEN_CREATE : 0);
  flags |= SQLITE_OPEN_NOMUTEX;
  // SQLite takes UTF-8 names on every system.
  int rc = sqlite3_open_v2(name.string().c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    throw StoreError(message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The write-ahead journal is reused from its start once folded into the file, but keeps the size of the
  // largest save until cut back: this cuts it back to a few MiB as the next write starts it over.
  // A setting only, which cannot fail but for memory; the connection works without it.
  if (mode != Open::kReadOnly) sqlite3_exec(db_, kJournalSizeLimit, nullptr, nullptr, nullptr);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

Statement::Statement(const Connection& connection, std::string_view sql) : db_(connection.handle()) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    fail(db_);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(const std::vector<Param>& params) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    throw StoreError("statement takes " + std::to_string(expected) + " parameters, " +
                     std::to_string(params.size()) + " given");
  }
  for (int i = 0; i < expected; ++i) {
    const Param& p = params[i];
    int index = i + 1;
    int rc;
    if (std::holds_alternative<Null>(p)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (auto* t = std::get_if<Text>(&p)) {
      rc = sqlite3_bind_text64(stmt_, index, t->value.data(), t->value.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      // A zero-length BLOB must stay a BLOB; a null data pointer would bind NULL instead.
      std::string_view b = std::get<Blob>(p).bytes;
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) fail(db_);
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_);
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

const char* Statement::column_name(int column) const { return sqlite3_column_name(stmt_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::bytes(int column) const {
  // Pointer first, then length, as SQLite requires; rows from older writers may hold TEXT here.
  const void* data = sqlite3_column_type(stmt_, column) == SQLITE_BLOB
                         ? sqlite3_column_blob(stmt_, column)
                         : static_cast<const void*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) {
    if (size > 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) fail(db_);
    return {};
  }
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  open_ = false;
}

}  // namespace kivo::db::sqlite
