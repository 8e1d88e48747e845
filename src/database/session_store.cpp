#include "database/session_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <variant>

#include "database/sqlite_connection.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/parallel_for.h"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;
using sqlite::Blob;
using sqlite::Connection;
using sqlite::Null;
using sqlite::Param;
using sqlite::Statement;
using sqlite::Text;

fs::path db_file(const fs::path& dir) { return dir / DB_NAME; }

Connection open_store(const fs::path& dir, Connection::Open mode = Connection::Open::kExisting) {
  return Connection(db_file(dir), mode);
}

// A connection for one write operation, opened in this process's writers' turn (sqlite::WriterTurn).
struct Writing {
  explicit Writing(const fs::path& dir)
      : turn(db_file(dir)), conn(db_file(dir), Connection::Open::kExisting) {
    turn.wait_when_busy(conn);
  }
  sqlite::WriterTurn turn;  // first in, last out: the connection closes before the next writer's turn
  Connection conn;
};

Param text_or_null(const std::optional<std::string>& value) {
  return value ? Param(Text{*value}) : Param(Null{});
}

Param int_or_null(const std::optional<std::int64_t>& value) { return value ? Param(*value) : Param(Null{}); }

// An empty summary carries nothing, and readers treat NULL as "no summary".
Param summary_param(const std::optional<std::string>& summary) {
  return summary && !summary->empty() ? Param(Text{*summary}) : Param(Null{});
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Columns are matched by name, so rows read the same whatever order an older table has them in.
using TextField = std::optional<std::string> SessionRow::*;
using IntField = std::optional<std::int64_t> SessionRow::*;
struct ColumnField {
  const char* name;
  std::variant<TextField, IntField> field;
};
const std::array<ColumnField, 13> kColumnFields = {{
    {"created_at", &SessionRow::created_at},
    {"encrypted_text", &SessionRow::encrypted_text},
    {"encrypted_summary", &SessionRow::encrypted_summary},
    {"file_path", &SessionRow::file_path},
    {"tags", &SessionRow::tags},
    {"audio_path", &SessionRow::audio_path},
    {"soap_path", &SessionRow::soap_path},
    {"summary", &SessionRow::summary},
    {"continued_from_session_id", &SessionRow::continued_from_session_id},
    {"source", &SessionRow::source},
    {"meta_path", &SessionRow::meta_path},
    {"prev_audio_paths", &SessionRow::prev_audio_paths},
    {"owner_user_id", &SessionRow::owner_user_id},
}};

// Reads the rows of a SELECT *: each result column is resolved to its field once per statement.
class RowReader {
 public:
  explicit RowReader(const Statement& st) {
    for (int c = 0; c < st.column_count(); ++c) {
      const char* name = st.column_name(c);
      if (name == nullptr) continue;
      if (std::strcmp(name, "id") == 0) {
        slots_.push_back({c, nullptr, true});
        continue;
      }
      for (const ColumnField& f : kColumnFields) {
        if (std::strcmp(name, f.name) == 0) slots_.push_back({c, &f, false});
      }
    }
  }

  // The row the statement stands on.
  SessionRow read(const Statement& st) const {
    SessionRow row;
    for (const Slot& s : slots_) {
      if (s.is_id) {
        row.id = st.int64(s.column);
      } else if (st.is_null(s.column)) {
        continue;
      } else if (auto* text = std::get_if<TextField>(&s.field->field)) {
        row.*(*text) = st.bytes(s.column);
      } else {
        row.*std::get<IntField>(s.field->field) = st.int64(s.column);
      }
    }
    return row;
  }

 private:
  // A column's field; `is_id` marks `id`.
  struct Slot {
    int column;
    const ColumnField* field;
    bool is_id;
  };
  std::vector<Slot> slots_;
};

// Runs a SELECT * with `params` and reads every row.
std::vector<SessionRow> query_rows(const fs::path& dir, std::string_view sql,
                                   const std::vector<Param>& params,
                                   Connection::Open mode = Connection::Open::kExisting) {
  Connection conn = open_store(dir, mode);
  Statement st(conn, sql);
  st.bind(params);
  const RowReader reader(st);
  std::vector<SessionRow> rows;
  while (st.step()) rows.push_back(reader.read(st));
  return rows;
}

// The conditions of a selection by owner and date bounds, with their parameters. An empty bound is no
// bound: compared as text it would keep every row or none.
struct Selection {
  std::string conditions;
  std::vector<Param> params;

  Selection(const std::optional<std::string>& date_from, const std::optional<std::string>& date_to,
            std::int64_t owner_user_id) {
    if (given(date_from)) add("DATE(created_at) >= ?", Text{*date_from});
    if (given(date_to)) add("DATE(created_at) <= ?", Text{*date_to});
    add("owner_user_id = ?", owner_user_id);
  }

  void add(const char* condition, Param value) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
    params.push_back(std::move(value));
  }
};

// Newest first as ORDER BY created_at DESC sorts: NULL last, texts by their bytes; rows of the same time
// stay in the order of their ids, as SQLite's sort leaves a table scan's rows.
void sort_newest_first(std::vector<SessionRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    if (!b.created_at) return a.created_at.has_value();
    if (!a.created_at) return false;
    return *a.created_at > *b.created_at;
  });
}

// Ids read by one connection at least, so that a small table is not spread over more connections (about
// 50 us each) than it is worth; and ranges per thread at most: many small ranges even out a thread that
// the system sets aside for a while, or a range that holds more of the owner's rows than others.
constexpr std::int64_t kIdsPerRange = 32;
constexpr std::size_t kRangesPerThread = 8;

// SQLite leaves a file that is not a database alone only until something writes to it (a stray hot
// journal beside it would be played back into it); refuse such a file before SQLite opens it.
void refuse_foreign_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;  // missing (SQLite creates it) or unreadable (SQLite reports why)
  static constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its terminating NUL
  char header[sizeof kMagic] = {};
  in.read(header, sizeof header);
  std::streamsize got = in.gcount();
  if (got == 0) return;  // an empty file is an empty database
  if (got < static_cast<std::streamsize>(sizeof header) || std::memcmp(header, kMagic, sizeof header) != 0) {
    throw StoreError(file.string() + " is not a SQLite database; it was left unchanged");
  }
}

std::vector<std::string> column_names(Connection& conn) {
  Statement st(conn, "PRAGMA table_info(sessions)");
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.bytes(1));
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

struct Migration {
  const char* column;
  const char* log_line;
  const char* sql;
};

const Migration kFirstMigrations[] = {
    {"audio_path", "Migrating DB: Adding audio_path column",
     "ALTER TABLE sessions ADD COLUMN audio_path TEXT"},
    {"soap_path", "Migrating DB: Adding soap_path column", "ALTER TABLE sessions ADD COLUMN soap_path TEXT"},
    {"summary", "Migrating DB: Adding summary column", "ALTER TABLE sessions ADD COLUMN summary TEXT"},
    {"continued_from_session_id", "Migrating DB: Adding continued_from_session_id column",
     "ALTER TABLE sessions ADD COLUMN continued_from_session_id INTEGER REFERENCES sessions(id)"},
    {"source", "Migrating DB: Adding source column", "ALTER TABLE sessions ADD COLUMN source TEXT"},
    {"meta_path", "Migrating DB: Adding meta_path column", "ALTER TABLE sessions ADD COLUMN meta_path TEXT"},
};

const Migration kSecondMigrations[] = {
    {"prev_audio_paths", "Migrating DB: Adding prev_audio_paths column",
     "ALTER TABLE sessions ADD COLUMN prev_audio_paths TEXT"},
    {"owner_user_id", "Migrating DB: Adding owner_user_id column",
     "ALTER TABLE sessions ADD COLUMN owner_user_id INTEGER"},
};

template <std::size_t N>
void apply_missing(Connection& conn, const Migration (&migrations)[N]) {
  const std::vector<std::string> present = column_names(conn);
  for (const Migration& m : migrations) {
    if (contains(present, m.column)) continue;
    log::line(m.log_line);
    conn.exec(m.sql);
  }
}

// The earlier recordings stored in prev_audio_paths; anything that is not a JSON list counts as none.
Json earlier_recordings(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return Json::array();
  Json parsed = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  return parsed.is_array() ? parsed : Json::array();
}

}  // namespace

fs::path init_db(const fs::path& dir) {
  const fs::path file = db_file(dir);
  refuse_foreign_file(file);
  try {
    Connection conn(file, Connection::Open::kCreate);
    conn.exec(
        "CREATE TABLE IF NOT EXISTS sessions ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
        "encrypted_text BLOB, "
        "encrypted_summary BLOB, "
        "file_path TEXT, "
        "tags TEXT, "
        "audio_path TEXT)");
    // Each ALTER commits on its own, so columns added before a failure stay and the next start adds the rest.
    apply_missing(conn, kFirstMigrations);
    apply_missing(conn, kSecondMigrations);
  } catch (const StoreError& e) {
    throw StoreError(file.string() + ": " + e.what());
  }
  return file;
}

struct StoreHold::Held {
  Connection connection;

  ~Held() {
    try {
      // At once or not at all (no busy wait on this connection): a stopping server does not wait for an
      // operation still under way.
      connection.exec("PRAGMA journal_mode = DELETE");
    } catch (const StoreError&) {
      // Still in use elsewhere: the file stays in write-ahead mode, which SQLite reads as well.
    }
  }
};

StoreHold::StoreHold(const fs::path& dir) : held_(new Held{open_store(dir)}) {
  // The switch needs the file alone, and is not worth waiting for: the store works in either mode.
  held_->connection.exec("PRAGMA busy_timeout = 0");
  try {
    // Answers the mode in effect, which stays the old one where the journal's index cannot be shared.
    held_->connection.exec("PRAGMA journal_mode = WAL");
    // A read in the new mode opens the journal and its index, which then stay open with the connection.
    Statement st(held_->connection, "SELECT count(*) FROM sqlite_master");
    st.run();
  } catch (const StoreError&) {
    // Another program has the file open: this run keeps the old mode.
  }
}

StoreHold::~StoreHold() = default;

std::int64_t insert_session(const fs::path& dir, const NewSession& row) {
  Writing writing(dir);
  Connection& conn = writing.conn;
  Statement st(
      conn,
      "INSERT INTO sessions (encrypted_text, encrypted_summary, file_path, tags, audio_path, soap_path, "
      "summary, continued_from_session_id, source, meta_path, owner_user_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind({Blob{row.encrypted_text}, Blob{row.encrypted_summary}, Text{row.file_path}, Text{row.tags},
           text_or_null(row.audio_path), text_or_null(row.soap_path), summary_param(row.summary),
           int_or_null(row.continued_from_session_id), text_or_null(row.source), text_or_null(row.meta_path),
           int_or_null(row.owner_user_id)});
  st.run();
  return conn.last_insert_rowid();
}

std::optional<SessionRow> get_session(const fs::path& dir, std::int64_t session_id) {
  std::vector<SessionRow> rows = query_rows(dir, "SELECT * FROM sessions WHERE id = ?", {session_id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<SessionRow> get_all_sessions(const fs::path& dir, std::int64_t owner_user_id) {
  return query_rows(dir, "SELECT * FROM sessions WHERE owner_user_id = ? ORDER BY created_at DESC",
                    {owner_user_id});
}

std::vector<SessionRow> search_sessions_by_criteria(const fs::path& dir,
                                                    const std::optional<std::string>& date_from,
                                                    const std::optional<std::string>& date_to,
                                                    std::int64_t owner_user_id) {
  const Selection selection(date_from, date_to, owner_user_id);
  return query_rows(dir, "SELECT * FROM sessions WHERE " + selection.conditions + " ORDER BY created_at DESC",
                    selection.params);
}

std::vector<SessionRow> filter_sessions(const fs::path& dir, std::int64_t owner_user_id,
                                        const std::optional<std::string>& date_from,
                                        const std::optional<std::string>& date_to,
                                        const std::function<bool(const SessionRow&)>& keep) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  {
    Connection conn = open_store(dir, Connection::Open::kReadOnly);
    // Each bound on its own: SQLite finds one min() or max() at an end of the table, but scans the whole
    // table for both in one select.
    Statement st(conn, "SELECT (SELECT min(id) FROM sessions), (SELECT max(id) FROM sessions)");
    if (!st.step() || st.is_null(0)) return {};
    first = st.int64(0);
    last = st.int64(1);
  }
  const auto span = static_cast<__int128>(last) - first + 1;
  const auto most = static_cast<__int128>(parallel_width() * kRangesPerThread);
  const auto ranges = static_cast<std::size_t>(std::clamp<__int128>(span / kIdsPerRange, 1, most));

  Selection selection(date_from, date_to, owner_user_id);
  const std::string sql = "SELECT * FROM sessions WHERE " + selection.conditions + " AND id >= ? AND id <= ?";
  std::vector<std::vector<SessionRow>> kept(ranges);
  parallel_for(ranges, 1, [&](std::size_t i) {
    const auto from = static_cast<std::int64_t>(first + span * i / ranges);
    const auto to = static_cast<std::int64_t>(first + span * (i + 1) / ranges - 1);
    std::vector<Param> params = selection.params;
    params.emplace_back(from);
    params.emplace_back(to);
    Connection conn = open_store(dir, Connection::Open::kReadOnly);
    // A scan reads each page once: a small page cache spares allocating (and faulting in) a large one for
    // every range.
    conn.exec("PRAGMA cache_size = -128");
    Statement st(conn, sql);
    st.bind(params);
    const RowReader reader(st);
    while (st.step()) {
      SessionRow row = reader.read(st);
      if (keep(row)) kept[i].push_back(std::move(row));
    }
  });

  std::vector<SessionRow> rows;
  for (auto& part : kept) std::move(part.begin(), part.end(), std::back_inserter(rows));
  sort_newest_first(rows);
  return rows;
}

bool update_session_soap(const fs::path& dir, std::int64_t session_id, const std::string& soap_path) {
  Writing writing(dir);
  Connection& conn = writing.conn;
  Statement st(conn, "UPDATE sessions SET soap_path = ? WHERE id = ? AND soap_path IS NULL");
  st.bind({Text{soap_path}, session_id});
  st.run();
  return conn.changes() > 0;
}

std::optional<std::int64_t> update_session_content(const fs::path& dir, std::int64_t session_id,
                                                   const ContentUpdate& update) {
  Writing writing(dir);
  Connection& conn = writing.conn;
  // The write lock is taken before the paths are read, so a concurrent continuation waits for this one to
  // commit and then reads the list that includes this one's move.
  sqlite::Transaction tx(conn);

  std::string assignments = "encrypted_text = ?, tags = ?, summary = ?";
  std::vector<Param> params = {Blob{update.encrypted_text}, Text{update.tags}, summary_param(update.summary)};
  auto add = [&](const char* assignment, Param value) {
    assignments += ", ";
    assignments += assignment;
    params.push_back(value);
  };

  std::string prev_audio_paths;  // bound without a copy, so it lives until the UPDATE has run
  if (given(update.audio_path)) {
    std::optional<std::string> current, stored;
    {
      Statement read(conn, "SELECT audio_path, prev_audio_paths FROM sessions WHERE id = ?");
      read.bind({session_id});
      if (read.step()) {
        if (!read.is_null(0)) current = read.bytes(0);
        if (!read.is_null(1)) stored = read.bytes(1);
      }
    }
    if (given(current) && *current != *update.audio_path) {
      Json earlier = earlier_recordings(stored);
      earlier.push_back(*current);
      prev_audio_paths = python_json(earlier, /*ensure_ascii=*/true);
      add("prev_audio_paths = ?", Text{prev_audio_paths});
    }
    add("audio_path = ?", Text{*update.audio_path});
  }
  if (given(update.soap_path)) add("soap_path = ?", Text{*update.soap_path});
  if (given(update.source)) add("source = ?", Text{*update.source});
  if (given(update.meta_path)) add("meta_path = ?", Text{*update.meta_path});
  params.push_back(session_id);

  Statement write(conn, "UPDATE sessions SET " + assignments + " WHERE id = ?");
  write.bind(params);
  write.run();
  const bool updated = conn.changes() > 0;
  tx.commit();
  if (!updated) return std::nullopt;
  return session_id;
}

bool set_session_soap_path(const fs::path& dir, std::int64_t session_id, const std::string& soap_path) {
  Writing writing(dir);
  Connection& conn = writing.conn;
  Statement st(conn, "UPDATE sessions SET soap_path = ? WHERE id = ?");
  st.bind({Text{soap_path}, session_id});
  st.run();
  return conn.changes() > 0;
}

std::vector<SessionRow> rows_mentioning(const fs::path& dir, const std::string& name,
                                        std::int64_t except_id) {
  return query_rows(
      dir,
      "SELECT * FROM sessions WHERE id != ?1 AND (instr(COALESCE(file_path, ''), ?2) > 0 OR "
      "instr(COALESCE(audio_path, ''), ?2) > 0 OR instr(COALESCE(soap_path, ''), ?2) > 0 OR "
      "instr(COALESCE(meta_path, ''), ?2) > 0 OR instr(COALESCE(prev_audio_paths, ''), ?2) > 0)",
      {except_id, Text{name}});
}

std::optional<SessionRow> delete_session(const fs::path& dir, std::int64_t session_id) {
  Writing writing(dir);
  Connection& conn = writing.conn;
  sqlite::Transaction tx(conn);
  std::optional<SessionRow> row;
  {
    Statement read(conn, "SELECT * FROM sessions WHERE id = ?");
    read.bind({session_id});
    const RowReader reader(read);
    if (read.step()) row = reader.read(read);
  }
  if (!row) return std::nullopt;
  Statement st(conn, "DELETE FROM sessions WHERE id = ?");
  st.bind({session_id});
  st.run();
  tx.commit();
  return row;
}

std::vector<SessionRow> read_sessions_after(const fs::path& dir, std::int64_t after_id, std::int64_t limit) {
  return query_rows(dir, "SELECT * FROM sessions WHERE id > ? ORDER BY id LIMIT ?", {after_id, limit},
                    Connection::Open::kReadOnly);
}

std::int64_t count_sessions(const fs::path& dir) {
  Connection conn = open_store(dir, Connection::Open::kReadOnly);
  Statement st(conn, "SELECT COUNT(*) FROM sessions");
  return st.step() ? st.int64(0) : 0;
}

std::vector<std::string> quick_check(const fs::path& dir) {
  Connection conn = open_store(dir, Connection::Open::kReadOnly);
  Statement st(conn, "PRAGMA quick_check");
  std::vector<std::string> problems;
  while (st.step()) {
    std::string line = st.bytes(0);
    if (line != "ok") problems.push_back(std::move(line));
  }
  return problems;
}

}  // namespace kivo::db
