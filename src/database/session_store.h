// The session store: one row per consultation record in `patient_data.db` of the data directory.
//
// Every operation opens its own connection (5-second busy timeout), runs its statements, commits when it
// wrote, and closes the connection on every path before returning; nothing is shared between threads.
// Database failures are thrown as StoreError to the caller. The store checks no access rights: callers
// make sure a row is the caller's own before reading, changing or deleting it by id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::db {

inline constexpr const char* DB_NAME = "patient_data.db";

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One row of `sessions`; a NULL column is an empty optional. BLOB columns hold bytes.
struct SessionRow {
  std::int64_t id = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> encrypted_text;
  std::optional<std::string> encrypted_summary;
  std::optional<std::string> file_path;
  std::optional<std::string> tags;
  std::optional<std::string> audio_path;
  std::optional<std::string> soap_path;
  std::optional<std::string> summary;
  std::optional<std::int64_t> continued_from_session_id;
  std::optional<std::string> source;
  std::optional<std::string> meta_path;
  std::optional<std::string> prev_audio_paths;
  std::optional<std::int64_t> owner_user_id;
};

// The optional arguments of insert_session, in the order of the INSERT's columns.
struct NewSession {
  std::string encrypted_text;
  std::string encrypted_summary;
  std::string file_path;
  std::string tags;
  std::optional<std::string> audio_path;
  std::optional<std::string> soap_path;
  std::optional<std::string> summary;  // empty is stored as NULL
  std::optional<std::int64_t> continued_from_session_id;
  std::optional<std::string> source;
  std::optional<std::string> meta_path;
  std::optional<std::int64_t> owner_user_id;
};

// What update_session_content writes: the first three always, the rest only when given.
struct ContentUpdate {
  std::string encrypted_text;
  std::string tags;
  std::optional<std::string> summary;  // empty or absent is stored as NULL
  std::optional<std::string> audio_path;
  std::optional<std::string> soap_path;
  std::optional<std::string> source;
  std::optional<std::string> meta_path;
};

// Creates or migrates the table; returns the database file's path. Throws StoreError (start-up stops).
std::filesystem::path init_db(const std::filesystem::path& dir);

std::int64_t insert_session(const std::filesystem::path& dir, const NewSession& row);
std::optional<SessionRow> get_session(const std::filesystem::path& dir, std::int64_t session_id);
std::vector<SessionRow> get_all_sessions(const std::filesystem::path& dir, std::int64_t owner_user_id);
// Bounds are "YYYY-MM-DD" texts compared with DATE(created_at), both inclusive; empty optional = no bound.
std::vector<SessionRow> search_sessions_by_criteria(const std::filesystem::path& dir,
                                                    const std::optional<std::string>& date_from,
                                                    const std::optional<std::string>& date_to,
                                                    std::int64_t owner_user_id);
// Links a first SOAP note: changes nothing when the row already has one.
void update_session_soap(const std::filesystem::path& dir, std::int64_t session_id, const std::string& soap_path);
// Reads the current recording paths and updates inside one transaction, so concurrent continuations of one
// record never lose a path from prev_audio_paths. Returns `session_id`.
std::int64_t update_session_content(const std::filesystem::path& dir, std::int64_t session_id,
                                    const ContentUpdate& update);
void set_session_soap_path(const std::filesystem::path& dir, std::int64_t session_id, const std::string& soap_path);
void delete_session(const std::filesystem::path& dir, std::int64_t session_id);

}  // namespace kivo::db
