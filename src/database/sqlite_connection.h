// A thin owner of SQLite handles: one open database connection, its prepared statements and an
// immediate-mode transaction, each closed or finalised by its destructor on every path, and the turns
// this process's writers of one database take.
//
// Every failure is thrown as StoreError whose text is SQLite's own message. A connection and its
// statements belong to the thread that opened them; they are made, used and dropped inside one store
// operation and never shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/session_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::db::sqlite {

// Values bound to statement parameters. Text and Blob refer to caller-owned bytes, which must stay alive
// until the statement is finished with (they are bound without a copy).
struct Null {};
struct Text {
  std::string_view value;
};
struct Blob {
  std::string_view bytes;
};
using Param = std::variant<Null, std::int64_t, Text, Blob>;

class Connection {
 public:
  enum class Open { kExisting, kCreate, kReadOnly };

  // Opens `file` read-write with a 5-second busy timeout; kCreate lets SQLite create a missing file, and
  // kReadOnly opens an existing file for reading only, so nothing can change it.
  Connection(const std::filesystem::path& file, Open mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one parameterless statement that returns no rows.
  void exec(const char* sql);
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int changes() const;

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `params` to ?1..?n; their number must match the statement's.
  void bind(const std::vector<Param>& params);
  // Advances to the next row: true when a row is ready, false when the statement has finished.
  bool step();
  // Steps until the statement has finished, for statements that return no rows.
  void run();

  int column_count() const;
  const char* column_name(int column) const;
  bool is_null(int column) const;
  // The column's bytes: a BLOB as stored, anything else as its UTF-8 text.
  std::string bytes(int column) const;
  std::int64_t int64(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One write operation's turn at a database file among this process's writers of it: they take turns
// here for as long as each takes, so none is refused because another of them holds the write lock: a big
// save may hold it past SQLite's 5 s busy wait on a slow or busy machine, and a save refused for it would
// be lost. Another program's lock is waited for 5 s, counted from when the first of the writers met it:
// the writers queued behind one that gave up on it then give up at once while it is still there, rather
// than 5 s more each. Taken before the operation's connection opens, let go after it closes; never taken
// twice on one thread.
class WriterTurn {
 public:
  explicit WriterTurn(const std::filesystem::path& file);
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

  // Makes `connection` (of this turn's file) wait for another program's lock as above.
  void wait_when_busy(Connection& connection);

  struct Writers;  // the file's turn and its busy wait, shared by its writers

 private:
  static int on_busy(void* turn, int count);

  Writers& writers_;
  std::unique_lock<std::mutex> lock_;
  bool gave_up_ = false;
};

// BEGIN IMMEDIATE on construction, so the write lock is held before the first read; rolled back by the
// destructor unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace kivo::db::sqlite
