// The check of a data directory: does every record read back whole? For each session row it looks at the
// row's transcript, its first transcript file, every recording part, the SOAP note and the origin
// metadata, and says whether each exists and decrypts with the installation key. It also lists record
// files that no row names and files left under a first-stage name (a save that stopped half-way), and
// notes key and token files that other users may read.
//
// The database file's structure is checked too (SQLite's quick check). The check changes nothing: the
// database is read through read-only connections a page of rows at a time (a running server's writers wait at
// most for one page), the key file is only read, and files are only opened for reading. Record files always
// lie directly in the data directory, so each file a row names is looked for by its name in the directory
// checked; rows whose stored paths point at another directory are counted. One call on one thread; the
// callbacks run on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::maintenance {

// One part of a record and how it read back.
struct PartCheck {
  enum class State {
    kOk,          // exists and decrypts
    kPlainText,   // a SOAP note stored as plain text: reads back, but is not encrypted
    kMissing,     // the row names a file that is not there
    kUnreadable,  // the file cannot be read
    kNoDecrypt,   // the content is no token that a key could decrypt: damaged (or there is no key at all)
    kNoKey,   // a sound token that no key of the installation verifies: its key is missing, or it was altered
    kAbsent,  // the row holds no token where one is needed
    kNotRecordName,  // the row's path names no record file, so nothing is looked up for it
  };
  std::string what;  // "transcript", "transcript file", "recording 1/2", "note", "metadata"
  std::string name;  // the file's name; empty for the row's own transcript
  State state = State::kOk;
  std::string detail;  // the failure's text, when there is one
  std::string made;    // when the part was written, "YYYY-MM-DD HH:MM:SS" local time, when known
  bool whole() const { return state == State::kOk || state == State::kPlainText; }
};

struct RecordCheck {
  std::int64_t id = 0;
  std::optional<std::string> created_at;
  std::optional<std::int64_t> owner_user_id;
  std::vector<PartCheck> parts;  // only the parts the record has
  bool whole() const;
};

struct CheckOptions {
  // Where the rows' stored paths are expected to point; empty: the directory checked. A backup is checked
  // with its source here, as its rows keep the source's paths.
  std::filesystem::path stored_dir;
  // Called with each record as it is checked, in id order.
  std::function<void(const RecordCheck&)> on_record;
  // Called with (records checked, records in all) once `progress_after` has passed since the start and
  // then at most once per `progress_every`, and not at all on a short run.
  std::function<void(std::int64_t, std::int64_t)> on_progress;
  std::chrono::milliseconds progress_after{2000};
  std::chrono::milliseconds progress_every{1000};
};

struct CheckReport {
  std::filesystem::path dir;
  std::string problem;  // why the directory could not be checked at all (no database, ...); empty if it could
  std::string key_problem;                     // why there is no usable key; empty when kivo.key is valid
  std::vector<std::string> database_problems;  // what SQLite's structure check found wrong in the file
  std::int64_t records = 0;
  std::int64_t whole_records = 0;
  std::int64_t rows_pointing_elsewhere = 0;
  std::vector<std::string> unnamed_files;   // record files that no row names, but for SOAP notes
  std::vector<std::string> unlinked_notes;  // SOAP notes no row names: notes generated and never linked
  std::size_t keys = 0;                     // the keys of the installation's key ring
  std::int64_t records_without_key = 0;     // records whose every encrypted part has no key
  std::string earliest_without_key, latest_without_key;  // when those were written
  std::vector<std::string> first_stage_files;            // session_*.txt, audio_* without ".kivo"
  // Files of writes that never finished (the process ended), under temporary names: no records; the next
  // start of the server removes them.
  std::vector<std::string> temporary_files;
  std::vector<std::string> exposed_secrets;  // "kivo.key (mode 0644)": readable or writable by others
  // True when the directory could be checked, its database is sound and every record reads back whole.
  bool ok() const { return problem.empty() && database_problems.empty() && whole_records == records; }
};

// Checks the data directory `dir`.
CheckReport check_data_dir(const std::filesystem::path& dir, const CheckOptions& options = {});

// One line for a record: "record 7 (2026-03-01 05:30:05 UTC, owner 12): whole: transcript ok, ...".
std::string describe(const RecordCheck& record);
// What to do about each part of a record that is not whole, one line each ("  next step: ..."), each
// ending "\n"; empty for a whole record. `dir` is the data directory checked.
std::string advice(const RecordCheck& record, const std::filesystem::path& dir);

// The report's closing lines (key, stray files, warnings, the count of whole records), each ending "\n".
std::string describe_summary(const CheckReport& report);

}  // namespace kivo::maintenance
