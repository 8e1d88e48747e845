// The session store: one row per consultation record in `patient_data.db` of the data directory.
//
// Every operation opens its own connection (5-second busy timeout), runs its statements, commits when it
// wrote, and closes the connection on every path before returning; nothing is shared between threads.
// Database failures are thrown as StoreError (its text is SQLite's message) and a failed write leaves the
// row as it was. Every value is bound as a statement parameter. Any thread may call any operation at any
// time; this process's writers of one store take turns for as long as each takes, and SQLite's file
// locking orders them with other programs' writers, whose lock on the database is waited for up to 5 s.
// The store checks no access rights: callers make sure a row is the caller's own before reading, changing
// or deleting it by id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::db {

inline constexpr const char* DB_NAME = "patient_data.db";

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One row of `sessions`, its columns read by name; a NULL column is an empty optional. The text and BLOB
// columns hold their stored bytes whichever storage class a row uses (older rows may hold TEXT tokens).
// `prev_audio_paths` is a JSON list of the earlier recordings' paths, oldest first.
struct SessionRow {
  std::int64_t id = 0;
  std::optional<std::string> created_at{};
  std::optional<std::string> encrypted_text{};
  std::optional<std::string> encrypted_summary{};
  std::optional<std::string> file_path{};
  std::optional<std::string> tags{};
  std::optional<std::string> audio_path{};
  std::optional<std::string> soap_path{};
  std::optional<std::string> summary{};
  std::optional<std::int64_t> continued_from_session_id{};
  std::optional<std::string> source{};
  std::optional<std::string> meta_path{};
  std::optional<std::string> prev_audio_paths{};
  std::optional<std::int64_t> owner_user_id{};
};

// The columns that insert_session writes, in the order of the INSERT; an empty optional is stored as NULL.
// `encrypted_text` and `encrypted_summary` are stored as BLOBs (an empty one as a zero-length BLOB).
// (Members carry `{}` so that designated initialisers may leave any of them out without a warning.)
struct NewSession {
  std::string encrypted_text{};
  std::string encrypted_summary{};
  std::string file_path{};
  std::string tags{};
  std::optional<std::string> audio_path{};
  std::optional<std::string> soap_path{};
  std::optional<std::string> summary{};  // empty is stored as NULL
  std::optional<std::int64_t> continued_from_session_id{};
  std::optional<std::string> source{};
  std::optional<std::string> meta_path{};
  std::optional<std::int64_t> owner_user_id{};
};

// What update_session_content writes: the first three always, each of the rest only when given (present
// and not empty); a column not given keeps its stored value.
struct ContentUpdate {
  std::string encrypted_text{};
  std::string tags{};
  std::optional<std::string> summary{};  // empty or absent is stored as NULL
  std::optional<std::string> audio_path{};
  std::optional<std::string> soap_path{};
  std::optional<std::string> source{};
  std::optional<std::string> meta_path{};
};

// Creates or migrates the table, logging one line per added column; returns the database file's path.
// Throws StoreError (start-up stops), also for an existing file that is not a SQLite database, which is
// left unchanged. The other operations expect the file to exist and do not create it.
std::filesystem::path init_db(const std::filesystem::path& dir);

// The store held open for as long as this lives, in write-ahead-journal mode; a server keeps one for its
// whole run. In that mode a read never waits for a write, so one caller's big save does not hold up
// another's record view (writers still take turns). The connection held open also keeps SQLite from
// folding the journal into the file after whichever operation happened to close the last connection,
// which holds the file to itself meanwhile: the journal is folded in as it fills, alongside readers. When
// the hold ends, the file goes back to its rollback journal, so a stopped server leaves the one file that
// any SQLite reads and that read-only tools open without making files beside it. Where the file system
// cannot share the journal's index (some network drives), or another program has the file open at either
// end, the mode stays as it was and the store works all the same. Throws StoreError when the database
// cannot be opened.
class StoreHold {
 public:
  explicit StoreHold(const std::filesystem::path& dir);
  ~StoreHold();
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Returns the new row's id; ids of deleted rows are never given out again. `created_at` is set by SQLite
// (UTC, "YYYY-MM-DD HH:MM:SS").
std::int64_t insert_session(const std::filesystem::path& dir, const NewSession& row);
std::optional<SessionRow> get_session(const std::filesystem::path& dir, std::int64_t session_id);
// The owner's rows, newest `created_at` first; rows without an owner match no owner id.
std::vector<SessionRow> get_all_sessions(const std::filesystem::path& dir, std::int64_t owner_user_id);
// The owner's rows, newest first. Bounds are "YYYY-MM-DD" texts compared with DATE(created_at) (the UTC
// date), both inclusive; an empty optional or an empty text is no bound.
std::vector<SessionRow> search_sessions_by_criteria(const std::filesystem::path& dir,
                                                    const std::optional<std::string>& date_from,
                                                    const std::optional<std::string>& date_to,
                                                    std::int64_t owner_user_id);
// The rows that search_sessions_by_criteria gives (get_all_sessions' when neither bound is given) for
// which `keep` holds, in the same order. Made for searches that look into every row: the table is read in
// ranges of ids by several connections at once (platform/parallel_for), and `keep` runs on those threads,
// concurrently, once for each row of the owner within the bounds; a row it rejects is not held. Each range
// is read in a transaction of its own, so a row written during the call may be seen or not. `keep` may
// not call parallel_for; what it throws, and StoreError, reach the caller once every range is done.
std::vector<SessionRow> filter_sessions(const std::filesystem::path& dir, std::int64_t owner_user_id,
                                        const std::optional<std::string>& date_from,
                                        const std::optional<std::string>& date_to,
                                        const std::function<bool(const SessionRow&)>& keep);
// Links a first SOAP note: changes nothing when the row already has one. True when the row was changed.
bool update_session_soap(const std::filesystem::path& dir, std::int64_t session_id,
                         const std::string& soap_path);
// Reads the current recording paths and updates inside one transaction, so concurrent continuations of one
// record never lose a path from prev_audio_paths: a new audio path moves a different, non-empty current
// one to the end of that list. Returns `session_id`, or nothing when no such row exists (a record deleted
// since the caller looked it up), so a caller never reports an update that stored nothing.
std::optional<std::int64_t> update_session_content(const std::filesystem::path& dir, std::int64_t session_id,
                                                   const ContentUpdate& update);
// Links a SOAP note, replacing any earlier one. False when no such row exists (a record deleted since the
// caller looked it up): the note is then the caller's to remove, as the deletion may have run before the
// note was written.
bool set_session_soap_path(const std::filesystem::path& dir, std::int64_t session_id,
                           const std::string& soap_path);
// Rows other than `except_id` whose paths (any path column or prev_audio_paths) contain the text `name`:
// the candidates for naming that record file, which the caller tells apart by their exact names.
std::vector<SessionRow> rows_mentioning(const std::filesystem::path& dir, const std::string& name,
                                        std::int64_t except_id);
// Removes the row and answers it as it stood when it went (nothing when there was none), read and removed
// in one transaction: a writer that stored before it is in the answer, and one that comes after finds no
// row. The record's files, those the answer names, are the caller's to remove.
std::optional<SessionRow> delete_session(const std::filesystem::path& dir, std::int64_t session_id);

// Reading for the maintenance commands, which must change nothing in a data directory that a running server
// may be using: read-only connections, each read a short one, so the server's writers wait at most briefly.
// Rows of every owner with an id above `after_id`, in id order, at most `limit` of them (a page).
std::vector<SessionRow> read_sessions_after(const std::filesystem::path& dir, std::int64_t after_id,
                                            std::int64_t limit);
// The number of rows of every owner.
std::int64_t count_sessions(const std::filesystem::path& dir);
// SQLite's own check of the database file's structure (PRAGMA quick_check): what it found wrong, nothing
// when the file is sound.
std::vector<std::string> quick_check(const std::filesystem::path& dir);

}  // namespace kivo::db
