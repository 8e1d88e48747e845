#include "maintenance/data_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <semaphore>
#include <set>
#include <system_error>

#include "crypto_utils/installation_key.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "maintenance/paths.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/parallel_for.h"
#include "platform/unicode.h"

namespace kivo::maintenance {
namespace {

namespace fs = std::filesystem;
using State = PartCheck::State;

constexpr std::int64_t kPageRows = 200;
constexpr std::uint64_t kLargeRecording = 16 << 20;

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// A Fernet token: url-safe base64 text that starts with the version byte 0x80 ("g" once encoded).
bool looks_like_token(std::string_view s) {
  return s.size() >= 60 && s.starts_with("gAAAAA") &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") ==
             std::string_view::npos;
}

enum class Decrypt { kText, kBinary, kNote };

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string local_time_text(std::time_t when) {
  const std::tm local = local_time(when);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local));
}

// When a token was made, from the time stamp it carries; empty when it carries none.
std::string token_time(std::string_view token) {
  if (token.size() < 12) return {};
  const std::optional<std::string> head = base64::decode_url(token.substr(0, 12));
  if (!head || head->size() < 9 || static_cast<unsigned char>((*head)[0]) != 0x80) return {};
  std::uint64_t t = 0;
  for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>((*head)[i]);
  return local_time_text(static_cast<std::time_t>(t));
}

// When a record file was written, from the stamp in its name ("audio_20270301_143005.wav.kivo").
std::string name_time(std::string_view name) {
  const std::size_t at = name.find('_');
  if (at == std::string_view::npos || name.size() < at + 16) return {};
  const std::string_view s = name.substr(at + 1, 15);
  return std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" + std::string(s.substr(6, 2)) +
         " " + std::string(s.substr(9, 2)) + ":" + std::string(s.substr(11, 2)) + ":" +
         std::string(s.substr(13, 2));
}

class Checker {
 public:
  Checker(const fs::path& dir, const fs::path& stored_dir, const std::optional<crypto::KeyRing>& key)
      : dir_(dir), stored_dir_(stored_dir), key_(key) {}

  struct Checked {
    RecordCheck record;
    std::vector<std::string> stored;  // the paths the row names, as stored
  };

  // Reads back one record. Touches nothing shared, so records may be checked on several threads at once.
  Checked check(const db::SessionRow& row) const {
    Checked out;
    RecordCheck& record = out.record;
    record.id = row.id;
    record.created_at = row.created_at;
    record.owner_user_id = row.owner_user_id;

    PartCheck transcript{"transcript", "", State::kOk, "", ""};
    if (!given(row.encrypted_text)) {
      transcript.state = State::kAbsent;
    } else {
      decrypt(*row.encrypted_text, Decrypt::kText, transcript);
    }
    record.parts.push_back(std::move(transcript));

    // Each file is looked for where the server looks: by its name, in this directory.
    auto file_part = [&](std::string what, const std::string& stored, Decrypt how) {
      out.stored.push_back(stored);
      PartCheck part{std::move(what), "", State::kOk, "", ""};
      if (const std::optional<fs::path> file = records::record_file_path(dir_, stored)) {
        part.name = file->filename().string();
        part.made = name_time(part.name);
        check_file(*file, how, part);
      } else {
        part.name = unicode::prefix(stored, 200);
        part.state = State::kNotRecordName;
      }
      record.parts.push_back(std::move(part));
    };
    if (given(row.file_path)) file_part("transcript file", *row.file_path, Decrypt::kText);
    const std::vector<std::string> recordings = records::_audio_parts(row);
    for (std::size_t i = 0; i < recordings.size(); ++i) {
      file_part("recording " + std::to_string(i + 1) + "/" + std::to_string(recordings.size()), recordings[i],
                Decrypt::kBinary);
    }
    if (given(row.soap_path)) file_part("note", *row.soap_path, Decrypt::kNote);
    if (given(row.meta_path)) file_part("metadata", *row.meta_path, Decrypt::kText);
    // A part that no key verifies beside parts that one does was damaged: its record's key is here.
    const bool some_key_reads = std::any_of(record.parts.begin(), record.parts.end(),
                                            [](const PartCheck& p) { return p.state == State::kOk; });
    if (some_key_reads) {
      for (PartCheck& part : record.parts)
        if (part.state == State::kNoKey) part.state = State::kNoDecrypt;
    }
    return out;
  }

  // Notes the files a checked record names; true when one of its stored paths points at another directory.
  bool account(const Checked& checked) {
    bool elsewhere = false;
    for (const std::string& stored : checked.stored) {
      const fs::path path(stored);
      named_.insert(path.filename().string());
      if (!in_stored_dir(path.parent_path())) elsewhere = true;
    }
    return elsewhere;
  }

  const std::set<std::string>& named() const { return named_; }

 private:
  // The same directory also when spelled another way (a symbolic link, "..").
  bool in_stored_dir(const fs::path& parent) {
    const fs::path p = parent.lexically_normal();
    if (p == stored_dir_) return true;
    auto [it, added] = same_dir_.try_emplace(p.string(), false);
    if (added) {
      std::error_code ec1, ec2;
      const fs::path a = fs::weakly_canonical(p, ec1);
      const fs::path b = fs::weakly_canonical(stored_dir_, ec2);
      it->second = !ec1 && !ec2 && a == b;
    }
    return it->second;
  }

  void check_file(const fs::path& path, Decrypt how, PartCheck& part) const {
    files::FileStatus st;
    if (const int err = files::entry_status(path, st)) {
      part.state = err == ENOENT ? State::kMissing : State::kUnreadable;
      if (part.state == State::kUnreadable) part.detail = std::generic_category().message(err);
      return;
    }
    if (how == Decrypt::kBinary && key_) {
      // Recordings are large: checked in place, never held in memory beside their token, and only a few
      // large ones at once, since each is held whole once deciphered.
      const bool large = st.size > kLargeRecording;
      if (large) large_recordings_.acquire();
      struct Release {
        std::counting_semaphore<>* s;
        ~Release() {
          if (s) s->release();
        }
      } release{large ? &large_recordings_ : nullptr};
      try {
        records::read_recording(path, *key_);
        part.state = State::kOk;
      } catch (const records::FileError& e) {
        part.state = State::kUnreadable;
        part.detail = e.what();
      } catch (const crypto::WrongKeyError& e) {
        part.state = State::kNoKey;
        part.detail = e.what();
      } catch (const std::exception& e) {
        part.state = State::kNoDecrypt;
        part.detail = e.what();
      }
      return;
    }
    std::string content;
    try {
      content = records::read_record_file(path);
    } catch (const std::exception& e) {
      part.state = State::kUnreadable;
      part.detail = e.what();
      return;
    }
    decrypt(content, how, part);
  }

  void decrypt(std::string_view token, Decrypt how, PartCheck& part) const {
    if (!key_) {
      // Without a key only a note stored as plain text can still be read.
      if (how == Decrypt::kNote && !looks_like_token(token) && unicode::is_valid_utf8(token)) {
        part.state = State::kPlainText;
      } else {
        part.state = State::kNoDecrypt;
        part.detail = "no usable installation key";
      }
      return;
    }
    try {
      if (how == Decrypt::kBinary) {
        crypto::decrypt_binary(token, *key_);
      } else {
        crypto::decrypt_data(token, *key_);
      }
      part.state = State::kOk;
    } catch (const std::exception& e) {
      // The server reads a note that is no token as plain text; a token that fails is a damaged note.
      if (how == Decrypt::kNote && !looks_like_token(token) && unicode::is_valid_utf8(token)) {
        part.state = State::kPlainText;
        return;
      }
      // A sound token that no key verifies was most likely made under a key this directory lacks.
      const bool wrong_key = dynamic_cast<const crypto::WrongKeyError*>(&e) != nullptr;
      part.state = wrong_key ? State::kNoKey : State::kNoDecrypt;
      part.detail = e.what();
      if (wrong_key) {
        if (std::string made = token_time(token); !made.empty()) part.made = std::move(made);
      }
    }
  }

  fs::path dir_;
  fs::path stored_dir_;
  std::optional<crypto::KeyRing> key_;
  std::set<std::string> named_;
  std::map<std::string, bool> same_dir_;
  mutable std::counting_semaphore<> large_recordings_{2};
};

const char* state_text(State state) {
  switch (state) {
    case State::kOk:
      return "ok";
    case State::kPlainText:
      return "plain text, not encrypted";
    case State::kMissing:
      return "missing";
    case State::kUnreadable:
      return "cannot be read";
    case State::kNoDecrypt:
      return "does not decrypt";
    case State::kNoKey:
      return "does not decrypt with any key of this installation";
    case State::kAbsent:
      return "absent from the row";
    case State::kNotRecordName:
      return "is no record file's name";
  }
  return "?";
}

// A record none of whose encrypted parts reads, and at least one of them for want of its key: the key
// it was saved under is missing, rather than a file damaged.
bool key_is_missing(const RecordCheck& record) {
  bool no_key = false;
  for (const PartCheck& part : record.parts) {
    if (part.state == State::kOk) return false;
    if (part.state == State::kNoKey) no_key = true;
  }
  return no_key;
}

}  // namespace

bool RecordCheck::whole() const {
  for (const PartCheck& p : parts) {
    if (!p.whole()) return false;
  }
  return true;
}

CheckReport check_data_dir(const fs::path& dir_in, const CheckOptions& options) {
  CheckReport report;
  const fs::path dir = normal_absolute(dir_in);
  report.dir = dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    report.problem = dir.string() + " is not a directory";
    return report;
  }
  if (!fs::is_regular_file(dir / db::DB_NAME, ec)) {
    report.problem = "no " + std::string(db::DB_NAME) + " in " + dir.string();
    return report;
  }

  const crypto::KeyFileState key = crypto::inspect_key_file(dir);
  const crypto::KeyRing ring = crypto::inspect_key_ring(dir);
  std::optional<crypto::KeyRing> usable_key;
  if (!ring.empty()) usable_key = ring;
  report.keys = ring.keys().size();
  switch (key.state) {
    case crypto::KeyFileState::State::kValid:
      break;
    case crypto::KeyFileState::State::kMissing:
      report.key_problem = "kivo.key is missing";
      break;
    case crypto::KeyFileState::State::kInvalid:
      report.key_problem = "kivo.key does not hold a valid key";
      break;
    case crypto::KeyFileState::State::kUnreadable:
      report.key_problem = "kivo.key cannot be read: " + key.error;
      break;
  }

  const fs::path stored_dir = options.stored_dir.empty() ? dir : normal_absolute(options.stored_dir);
  Checker checker(dir, stored_dir, usable_key);
  const auto started = std::chrono::steady_clock::now();
  auto next_progress = started + options.progress_after;
  try {
    report.database_problems = db::quick_check(dir);
  } catch (const std::exception& e) {
    report.database_problems = {e.what()};  // the rows may still read; the loop below says
  }
  try {
    const std::int64_t total = db::count_sessions(dir);
    std::int64_t after = 0;
    for (;;) {
      const std::vector<db::SessionRow> page = db::read_sessions_after(dir, after, kPageRows);
      if (page.empty()) break;
      // Decrypting is the work: the records of a page are read back side by side, then reported in order.
      std::vector<Checker::Checked> checked(page.size());
      parallel_for(page.size(), 1, [&](std::size_t i) { checked[i] = checker.check(page[i]); });
      for (const Checker::Checked& c : checked) {
        const RecordCheck& record = c.record;
        ++report.records;
        if (record.whole()) ++report.whole_records;
        if (key_is_missing(record)) {
          ++report.records_without_key;
          for (const PartCheck& part : record.parts) {
            if (part.state != State::kNoKey || part.made.empty()) continue;
            if (report.earliest_without_key.empty() || part.made < report.earliest_without_key)
              report.earliest_without_key = part.made;
            if (part.made > report.latest_without_key) report.latest_without_key = part.made;
          }
        }
        if (checker.account(c)) ++report.rows_pointing_elsewhere;
        if (options.on_record) options.on_record(record);
        after = record.id;
        if (options.on_progress && std::chrono::steady_clock::now() >= next_progress) {
          options.on_progress(report.records, std::max(total, report.records));
          next_progress = std::chrono::steady_clock::now() + options.progress_every;
        }
      }
    }
  } catch (const std::exception& e) {
    report.problem = "cannot read " + (dir / db::DB_NAME).string() + ": " + e.what();
    return report;
  }

  std::set<std::string> unnamed;
  std::set<std::string> unlinked;
  std::set<std::string> first_stage;
  std::set<std::string> temporary;
  std::set<std::string> exposed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    switch (records::name_stage(name)) {
      case records::NameStage::kFinal:
        if (checker.named().count(name)) break;
        // SOAP generation stores every note it makes, and links it only to a record without one.
        (name.starts_with("soap_") ? unlinked : unnamed).insert(name);
        break;
      case records::NameStage::kFirstStage:
        first_stage.insert(name);
        break;
      case records::NameStage::kNotRecord:
        if (files::is_temporary_name(name)) temporary.insert(name);
        break;
    }
    const bool secret = name == ".local_token" || crypto::is_key_file_name(name);
    if (secret) {
      if (const std::optional<std::string> how = files::others_access(entry.path())) {
        exposed.insert(name + " (" + *how + ")");
      }
    }
  }
  report.unnamed_files.assign(unnamed.begin(), unnamed.end());
  report.unlinked_notes.assign(unlinked.begin(), unlinked.end());
  report.first_stage_files.assign(first_stage.begin(), first_stage.end());
  report.temporary_files.assign(temporary.begin(), temporary.end());
  report.exposed_secrets.assign(exposed.begin(), exposed.end());
  return report;
}

std::string describe(const RecordCheck& record) {
  std::string line =
      "record " + std::to_string(record.id) + " (" +
      (record.created_at ? *record.created_at + " UTC" : std::string("no time")) + ", " +
      (record.owner_user_id ? "owner " + std::to_string(*record.owner_user_id) : std::string("no owner")) +
      "): " + (record.whole() ? "whole" : "NOT WHOLE") + ":";
  bool first = true;
  for (const PartCheck& part : record.parts) {
    line += first ? " " : ", ";
    first = false;
    line += part.what;
    if (!part.name.empty()) line += " " + part.name;
    line += " ";
    line += state_text(part.state);
    if (!part.whole() && !part.detail.empty()) line += " (" + part.detail + ")";
  }
  return line;
}

std::string advice(const RecordCheck& record, const fs::path& dir) {
  std::string out;
  // Every part that no key reads has one remedy, the key: told once for the record, with the earliest time.
  std::string no_key_parts;
  std::string no_key_since;
  for (const PartCheck& part : record.parts) {
    if (part.state != State::kNoKey) continue;
    no_key_parts += (no_key_parts.empty() ? "" : ", ") + part.what;
    if (!part.made.empty() && (no_key_since.empty() || part.made < no_key_since)) no_key_since = part.made;
  }
  if (!no_key_parts.empty()) {
    const std::string since = no_key_since.empty() ? std::string() : " made after " + no_key_since;
    out += "  next step: the record's " + no_key_parts +
           " were saved under a key this installation no longer has" +
           (no_key_since.empty() ? "" : " (encrypted " + no_key_since + ")") +
           ": stop the server, copy kivo.key from a backup" + since + " into " + dir.string() +
           " as kivo.key.restored (every kivo.key.* file is a key the server reads) and check again\n";
  }
  for (const PartCheck& part : record.parts) {
    if (part.whole() || part.state == State::kNoKey) continue;
    const std::string what = part.what + (part.name.empty() ? std::string() : " " + part.name);
    const std::string since = part.made.empty() ? std::string() : " made after " + part.made;
    out += "  next step: ";
    switch (part.state) {
      case State::kMissing:
        out += what + " is missing" + (part.made.empty() ? "" : " (saved " + part.made + ")") +
               ": copy it from a backup" + since + " into " + dir.string();
        break;
      case State::kUnreadable:
        out += what + " cannot be read: make it a regular file of this user's, readable by them (chmod 600)";
        break;
      case State::kNotRecordName:
        out += "the row names no record file for its " + part.what +
               ", so nothing is read for it; a backup's copy of the database may hold the right row";
        break;
      case State::kNoDecrypt:
      case State::kAbsent:
        out += what + " is damaged: " +
               (part.name.empty() ? std::string("restore the database from a backup")
                                  : "copy " + part.name + " from a backup" + since + " into " + dir.string());
        break;
      case State::kOk:
      case State::kPlainText:
      case State::kNoKey:
        break;
    }
    out += "\n";
  }
  return out;
}

std::string describe_summary(const CheckReport& report) {
  std::string out;
  for (const std::string& p : report.database_problems) out += "database: " + p + "\n";
  if (!report.problem.empty()) return out + "cannot check: " + report.problem + "\n";
  if (!report.key_problem.empty()) {
    out += "key: " + report.key_problem;
    if (report.keys > 0) {
      out += "; the " + std::to_string(report.keys) +
             " other key file(s) still read the records saved under them, and the server makes a new key "
             "at its next start. Put kivo.key back from a backup to keep using it";
    } else {
      out +=
          "; no key of this installation is left, so no record decrypts: stop the server and copy "
          "kivo.key from a backup into " +
          report.dir.string();
    }
    out += "\n";
  }
  if (report.records_without_key > 0) {
    out += "key: " + std::to_string(report.records_without_key) + " record(s)";
    if (!report.earliest_without_key.empty()) {
      out += " encrypted between " + report.earliest_without_key + " and " + report.latest_without_key;
    }
    out += " read with none of the " + std::to_string(report.keys) +
           " key(s) of this installation: their key is missing. Stop the server, copy the kivo.key of a "
           "backup from that time into " +
           report.dir.string() + " as kivo.key.restored, and check again\n";
  }
  if (report.rows_pointing_elsewhere > 0) {
    out += "note: " + std::to_string(report.rows_pointing_elsewhere) +
           " record(s) were saved in another directory than " + report.dir.string() +
           "; their files are found here by name, as the server finds them\n";
  }
  auto list = [&](const std::string& title, const std::vector<std::string>& names, const char* next) {
    if (names.empty()) return;
    out += title + " (" + std::to_string(names.size()) + "):\n";
    for (const std::string& n : names) out += "  " + n + "\n";
    out += std::string("  next step: ") + next + "\n";
  };
  list("record files that no record names", report.unnamed_files,
       "none; continued and deleted records leave these behind, and no record needs them");
  list("SOAP notes that no record links", report.unlinked_notes,
       "none; these are notes generated for the app and not linked to a record: normal, not a problem");
  list("files left under a first-stage name (a save that did not finish)", report.first_stage_files,
       "none; no record names them, and they may be removed while no server runs");
  list("temporary files of writes cut off when the server ended (not records; its next start removes them)",
       report.temporary_files, "none; the next start of the server removes them");
  for (const std::string& s : report.exposed_secrets) {
    out += "warning: " + s + " can be read or changed by other users; make it owner-only (chmod 600)\n";
  }
  out += std::to_string(report.whole_records) + " of " + std::to_string(report.records) +
         " record(s) read back whole";
  if (report.whole_records != report.records) {
    out += "; " + std::to_string(report.records - report.whole_records) + " NOT WHOLE";
  }
  out += "\n";
  return out;
}

}  // namespace kivo::maintenance
