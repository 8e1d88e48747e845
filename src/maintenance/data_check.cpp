#include "maintenance/data_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <semaphore>
#include <set>
#include <system_error>

#include "crypto_utils/key_ring.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "maintenance/paths.h"
#include "platform/files.h"
#include "platform/parallel_for.h"
#include "platform/unicode.h"

namespace kivo::maintenance {
namespace {

namespace fs = std::filesystem;
using State = PartCheck::State;

constexpr std::int64_t kPageRows = 200;
constexpr off_t kLargeRecording = 16 << 20;

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// A Fernet token: url-safe base64 text that starts with the version byte 0x80 ("g" once encoded).
bool looks_like_token(std::string_view s) {
  return s.size() >= 60 && s.starts_with("gAAAAA") &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") ==
             std::string_view::npos;
}

enum class Decrypt { kText, kBinary, kNote };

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

    PartCheck transcript{"transcript", "", State::kOk, ""};
    if (!given(row.encrypted_text)) {
      transcript.state = State::kAbsent;
    } else {
      decrypt(*row.encrypted_text, Decrypt::kText, transcript);
    }
    record.parts.push_back(std::move(transcript));

    auto file_part = [&](std::string what, const std::string& stored, Decrypt how) {
      out.stored.push_back(stored);
      PartCheck part{std::move(what), fs::path(stored).filename().string(), State::kOk, ""};
      check_file(dir_ / part.name, how, part);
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
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      part.state = errno == ENOENT ? State::kMissing : State::kUnreadable;
      if (part.state == State::kUnreadable) part.detail = std::system_category().message(errno);
      return;
    }
    if (how == Decrypt::kBinary && key_) {
      // Recordings are large: checked in place, never held in memory beside their token, and only a few
      // large ones at once, since each is held whole once deciphered.
      const bool large = st.st_size > kLargeRecording;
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
      part.state = State::kNoDecrypt;
      part.detail = e.what();
    }
  }

  fs::path dir_;
  fs::path stored_dir_;
  std::optional<crypto::KeyRing> key_;
  std::set<std::string> named_;
  std::map<std::string, bool> same_dir_;
  mutable std::counting_semaphore<> large_recordings_{2};
};

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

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
    case State::kAbsent:
      return "absent from the row";
  }
  return "?";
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
  std::optional<crypto::KeyRing> usable_key;
  switch (key.state) {
    case crypto::KeyFileState::State::kValid:
      usable_key = crypto::KeyRing(key.key);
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
  std::set<std::string> first_stage;
  std::set<std::string> temporary;
  std::set<std::string> exposed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    switch (records::name_stage(name)) {
      case records::NameStage::kFinal:
        if (!checker.named().count(name)) unnamed.insert(name);
        break;
      case records::NameStage::kFirstStage:
        first_stage.insert(name);
        break;
      case records::NameStage::kNotRecord:
        if (files::is_temporary_name(name)) temporary.insert(name);
        break;
    }
    const bool secret =
        name == "kivo.key" || name == ".local_token" || name.starts_with("kivo.key.corrupted.");
    struct stat st {};
    if (secret && ::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      exposed.insert(name + " (mode " + mode_text(st.st_mode) + ")");
    }
  }
  report.unnamed_files.assign(unnamed.begin(), unnamed.end());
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

std::string describe_summary(const CheckReport& report) {
  std::string out;
  for (const std::string& p : report.database_problems) out += "database: " + p + "\n";
  if (!report.problem.empty()) return out + "cannot check: " + report.problem + "\n";
  if (!report.key_problem.empty()) out += "key: " + report.key_problem + "\n";
  if (report.rows_pointing_elsewhere > 0) {
    out += "note: " + std::to_string(report.rows_pointing_elsewhere) +
           " record(s) name files in another directory than " + report.dir.string() +
           " (checked here by name; the server reads them where the row says)\n";
  }
  auto list = [&](const std::string& title, const std::vector<std::string>& names) {
    if (names.empty()) return;
    out += title + " (" + std::to_string(names.size()) + "):\n";
    for (const std::string& n : names) out += "  " + n + "\n";
  };
  list("record files that no record names", report.unnamed_files);
  list("files left under a first-stage name (a save that did not finish)", report.first_stage_files);
  list("temporary files of writes cut off when the server ended (not records; its next start removes them)",
       report.temporary_files);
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
