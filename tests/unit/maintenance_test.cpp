#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>

#include "crypto_utils/fernet.h"
#include "crypto_utils/installation_key.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "file_access.h"
#include "maintenance/data_backup.h"
#include "maintenance/data_check.h"
#include "maintenance/data_restore.h"
#include "test_support.h"

namespace kivo::maintenance {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using State = PartCheck::State;

constexpr const char* kStamp = "20270301_143005";

// Every file under `dir` with its content and who may use it: what "changes nothing" is checked against.
std::map<std::string, std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out[entry.path().lexically_relative(dir).string()] = {
        entry.is_regular_file() ? kivo::testing::read_file(entry.path()) : std::string(),
        kivo::testing::access_of(entry.path())};
  }
  return out;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    kivo::testing::captured_stdout([&] {
      db::init_db(data_);
      key_ = crypto::load_or_create_key(data_);
    });
  }

  struct Made {
    std::int64_t id = 0;
    std::string transcript_file;
    std::vector<std::string> recordings;
    std::string note;
    std::string meta;
  };

  // A saved record: transcript (row and file), `recordings` recordings (all but the last in
  // prev_audio_paths), a note and origin metadata.
  Made make_record(int recordings = 1, std::optional<std::string> plain_note = std::nullopt) {
    Made m;
    // A stamp of its own, so that no later record reuses the name of a file a test removes.
    const std::string stamp = "20270301_1430" + std::to_string(10 + next_stamp_++);
    const std::string token = crypto::encrypt_data("두통이 있어요", key_);
    m.transcript_file = records::write_token(data_, records::Kind::kTranscript, stamp, token);
    for (int i = 0; i < recordings; ++i) {
      m.recordings.push_back(
          records::write_record(data_, records::Kind::kRecording, stamp, "RIFF-audio-bytes", key_, ".wav"));
    }
    if (plain_note) {
      m.note =
          (data_ / ("soap_" + std::string(stamp) + "_9" + std::to_string(next_plain_++) + ".kivo")).string();
      kivo::testing::write_file(m.note, *plain_note);
    } else {
      m.note = records::write_record(data_, records::Kind::kSoapNote, stamp, "S: 두통", key_);
    }
    m.meta = records::write_record(data_, records::Kind::kMeta, stamp, R"({"기기": "태블릿"})", key_);
    db::NewSession row;
    row.encrypted_text = token;
    row.file_path = m.transcript_file;
    row.tags = "General";
    row.audio_path = recordings > 0 ? std::optional(m.recordings.front()) : std::nullopt;
    row.soap_path = m.note;
    row.meta_path = m.meta;
    row.owner_user_id = 7;
    m.id = db::insert_session(data_, row);
    for (int i = 1; i < recordings; ++i) {
      db::ContentUpdate update;
      update.encrypted_text = token;
      update.tags = "General";
      update.audio_path = m.recordings[i];
      db::update_session_content(data_, m.id, update);
    }
    return m;
  }

  static void corrupt(const fs::path& file) {
    std::string token = kivo::testing::read_file(file);
    token[token.size() / 2] = token[token.size() / 2] == 'A' ? 'B' : 'A';
    kivo::testing::write_file(file, token);
  }

  static const PartCheck& part(const RecordCheck& r, std::string_view what) {
    for (const PartCheck& p : r.parts) {
      if (p.what == what) return p;
    }
    throw std::runtime_error("no part " + std::string(what));
  }

  kivo::testing::TempDir tmp_{"kivo-maint"};
  fs::path data_ = tmp_.path() / "data";
  std::string key_;
  int next_plain_ = 0;
  int next_stamp_ = 0;
};

TEST_F(MaintenanceTest, CheckTellsEveryPartOfEveryRecordAndChangesNothing) {
  const Made whole = make_record(2);
  const Made removed = make_record(2);
  fs::remove(removed.recordings[1]);
  const Made bad_note = make_record();
  corrupt(bad_note.note);
  const Made plain = make_record(1, std::string("S: 평문 노트"));
  const Made bad_row = make_record(0);
  {
    db::ContentUpdate update;
    update.encrypted_text = crypto::encrypt_data("다른 키", crypto::generate_key());
    update.tags = "General";
    db::update_session_content(data_, bad_row.id, update);
  }
  const std::string stray = records::write_record(data_, records::Kind::kTranscript, kStamp, "계속", key_);
  kivo::testing::write_file(data_ / "session_20270301_143006.txt", "gAAAA-token");
  kivo::testing::write_file(data_ / ".soap_20270301_143007.kivo.tmp-77-0", "gAAAA-half");
  kivo::testing::open_to_others(data_ / "kivo.key");

  const auto before = snapshot(data_);
  std::vector<RecordCheck> seen;
  CheckOptions options;
  options.on_record = [&](const RecordCheck& r) { seen.push_back(r); };
  const CheckReport report = check_data_dir(data_, options);
  EXPECT_EQ(snapshot(data_), before);

  ASSERT_TRUE(report.problem.empty()) << report.problem;
  EXPECT_TRUE(report.key_problem.empty());
  EXPECT_TRUE(report.database_problems.empty());
  EXPECT_EQ(report.records, 5);
  EXPECT_EQ(report.whole_records, 2);
  EXPECT_FALSE(report.ok());
  ASSERT_EQ(seen.size(), 5u);

  EXPECT_TRUE(seen[0].whole());
  EXPECT_EQ(seen[0].id, whole.id);
  EXPECT_EQ(seen[0].parts.size(), 6u);  // transcript, its file, two recordings, note, metadata

  EXPECT_FALSE(seen[1].whole());
  EXPECT_EQ(part(seen[1], "recording 1/2").state, State::kOk);
  EXPECT_EQ(part(seen[1], "recording 2/2").state, State::kMissing);
  EXPECT_EQ(part(seen[1], "recording 2/2").name, fs::path(removed.recordings[1]).filename());
  EXPECT_THAT(describe(seen[1]), HasSubstr("NOT WHOLE"));
  EXPECT_THAT(describe(seen[1]),
              HasSubstr("recording 2/2 " + fs::path(removed.recordings[1]).filename().string() + " missing"));

  EXPECT_EQ(part(seen[2], "note").state, State::kNoDecrypt);
  EXPECT_FALSE(seen[2].whole());

  EXPECT_EQ(part(seen[3], "note").state, State::kPlainText);
  EXPECT_TRUE(seen[3].whole());

  EXPECT_EQ(part(seen[4], "transcript").state, State::kNoDecrypt);
  EXPECT_EQ(part(seen[4], "transcript file").state, State::kOk);

  EXPECT_EQ(report.unnamed_files, std::vector<std::string>{fs::path(stray).filename().string()});
  EXPECT_EQ(report.first_stage_files, std::vector<std::string>{"session_20270301_143006.txt"});
  // A write cut off half-way is no record, whole or not.
  EXPECT_EQ(report.temporary_files, std::vector<std::string>{".soap_20270301_143007.kivo.tmp-77-0"});
  const std::string exposed = "kivo.key (" + kivo::testing::open_to_others_in_words() + ")";
  EXPECT_EQ(report.exposed_secrets, std::vector<std::string>{exposed});
  EXPECT_EQ(report.rows_pointing_elsewhere, 0);
  const std::string summary = describe_summary(report);
  EXPECT_THAT(summary, HasSubstr("2 of 5 record(s) read back whole; 3 NOT WHOLE"));
  EXPECT_THAT(summary, HasSubstr("next start removes them) (1):\n  .soap_20270301_143007.kivo.tmp-77-0\n"));
  EXPECT_THAT(summary, HasSubstr("warning: " + exposed));
}

// The copy a start keeps of its key still reads the records when kivo.key is lost; with no key left at all
// nothing reads, and the check says where the key must come from.
TEST_F(MaintenanceTest, CheckWithoutAUsableKeyFailsEveryRecordAndKeepsTheKeyFile) {
  make_record();
  fs::remove(data_ / "kivo.key");
  const CheckReport kept = check_data_dir(data_);
  EXPECT_EQ(kept.whole_records, 1);
  EXPECT_THAT(describe_summary(kept),
              HasSubstr("key: kivo.key is missing; the 1 other key file(s) still read"));
  for (const auto& e : fs::directory_iterator(data_)) {
    if (e.path().filename().string().starts_with("kivo.key.")) fs::remove(e.path());
  }
  const std::pair<const char*, const char*> cases[] = {{"missing", nullptr}, {"not valid", "not-a-key"}};
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    fs::remove(data_ / "kivo.key");
    if (content) kivo::testing::write_file(data_ / "kivo.key", content);
    const auto before = snapshot(data_);
    const CheckReport report = check_data_dir(data_);
    EXPECT_EQ(snapshot(data_), before);
    EXPECT_FALSE(report.key_problem.empty());
    EXPECT_EQ(report.records, 1);
    EXPECT_EQ(report.whole_records, 0);
  }
}

TEST_F(MaintenanceTest, CheckOfADirectoryWithoutDatabaseCreatesNone) {
  fs::remove(data_ / db::DB_NAME);
  const CheckReport report = check_data_dir(data_);
  EXPECT_THAT(report.problem, HasSubstr("no patient_data.db"));
  EXPECT_FALSE(report.ok());
  EXPECT_FALSE(fs::exists(data_ / db::DB_NAME));
  EXPECT_FALSE(check_data_dir(tmp_.path() / "nowhere").ok());
}

TEST_F(MaintenanceTest, CheckReportsADamagedDatabaseFileAndLeavesIt) {
  for (int i = 0; i < 40; ++i) make_record(0);
  const fs::path file = data_ / db::DB_NAME;
  std::string bytes = kivo::testing::read_file(file);
  ASSERT_GE(bytes.size(), 4u * 4096);
  const std::size_t last_page = bytes.size() - 4096;  // a leaf of the table
  for (std::size_t i = 0; i < 64; ++i) bytes[last_page + 8 + i] = '\xff';
  kivo::testing::write_file(file, bytes);

  const CheckReport report = check_data_dir(data_);
  EXPECT_FALSE(report.ok());
  EXPECT_FALSE(report.database_problems.empty());
  EXPECT_THAT(describe_summary(report), HasSubstr("database: "));
  EXPECT_EQ(kivo::testing::read_file(file), bytes);
}

TEST_F(MaintenanceTest, ProgressOnlyOnLongRuns) {
  for (int i = 0; i < 3; ++i) make_record(0);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  CheckOptions options;
  options.on_progress = [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  check_data_dir(data_, options);
  EXPECT_TRUE(calls.empty());  // a short run stays quiet

  options.progress_after = options.progress_every = std::chrono::milliseconds(0);
  check_data_dir(data_, options);
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(MaintenanceTest, BackupIsAnOwnerOnlyCopyThatChecksLikeItsSource) {
  make_record(2);
  const Made removed = make_record(1);
  fs::remove(removed.meta);
  kivo::testing::write_file(data_ / "kivo.key.corrupted.1700000000", "an older key");
  const auto before = snapshot(data_);

  const fs::path dest = tmp_.path() / "backup";
  const BackupResult result = backup_data_dir(data_, dest);
  EXPECT_EQ(snapshot(data_), before);

  EXPECT_EQ(result.records, 2);
  EXPECT_EQ(result.not_copied,
            std::vector<std::string>{fs::path(removed.meta).filename().string() + ": missing in the source"});
  EXPECT_TRUE(kivo::testing::is_owner_only(dest));
  for (const auto& entry : fs::directory_iterator(dest)) {
    EXPECT_TRUE(kivo::testing::is_owner_only(entry.path()));
  }
  EXPECT_EQ(kivo::testing::read_file(dest / "kivo.key"), key_);
  EXPECT_TRUE(fs::exists(dest / "kivo.key.corrupted.1700000000"));
  EXPECT_EQ(kivo::testing::read_file(dest / fs::path(removed.recordings[0]).filename()),
            kivo::testing::read_file(removed.recordings[0]));

  // The copy's rows are the source's, paths and all.
  const auto source_rows = db::read_sessions_after(data_, 0, 100);
  const auto copy_rows = db::read_sessions_after(dest, 0, 100);
  ASSERT_EQ(copy_rows.size(), source_rows.size());
  for (std::size_t i = 0; i < copy_rows.size(); ++i) {
    EXPECT_EQ(copy_rows[i].encrypted_text, source_rows[i].encrypted_text);
    EXPECT_EQ(copy_rows[i].audio_path, source_rows[i].audio_path);
    EXPECT_EQ(copy_rows[i].prev_audio_paths, source_rows[i].prev_audio_paths);
  }
  CheckOptions as_backup;
  as_backup.stored_dir = data_;
  const CheckReport copy = check_data_dir(dest, as_backup);
  EXPECT_EQ(copy.records, 2);
  EXPECT_EQ(copy.whole_records, 1);
  EXPECT_EQ(copy.rows_pointing_elsewhere, 0);
  EXPECT_EQ(check_data_dir(dest).rows_pointing_elsewhere, 2);
}

TEST_F(MaintenanceTest, BackupIntoAnEmptyDirectoryMakesItOwnerOnly) {
  make_record();
  const fs::path dest = tmp_.path() / "empty";
  fs::create_directory(dest);
  kivo::testing::open_to_others(dest);
  backup_data_dir(data_, dest);
  EXPECT_TRUE(kivo::testing::is_owner_only(dest));
  const std::vector<std::string> names = entries_of(dest);
  EXPECT_THAT(names, ::testing::Contains("patient_data.db"));
  for (const std::string& n : names) EXPECT_FALSE(n.starts_with(".")) << n;
  CheckOptions as_backup;
  as_backup.stored_dir = data_;
  EXPECT_TRUE(check_data_dir(dest, as_backup).ok());
}

TEST_F(MaintenanceTest, BackupRefusesADestinationItMayNotUse) {
  make_record();
  const fs::path full = tmp_.path() / "full";
  fs::create_directory(full);
  kivo::testing::write_file(full / "notes.txt", "mine");
  kivo::testing::write_file(tmp_.path() / "a-file", "mine");
  const std::pair<const char*, fs::path> cases[] = {
      {"not empty", full},
      {"the data directory itself", data_},
      {"inside the data directory", data_ / "backup"},
      {"a missing parent", tmp_.path() / "no" / "backup"},
      {"a file", tmp_.path() / "a-file"},
  };
  for (const auto& [what, dest] : cases) {
    SCOPED_TRACE(what);
    const auto before = snapshot(tmp_.path());
    EXPECT_THROW(backup_data_dir(data_, dest), BackupError);
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
  EXPECT_THROW(backup_data_dir(tmp_.path() / "full", tmp_.path() / "b"), BackupError);  // no database
}

TEST_F(MaintenanceTest, ABackupCutShortLeavesNothingThatLooksComplete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier checks in this process started helper threads
  make_record(3);
  struct Interrupted {};
  auto interrupt_after = [](std::uint64_t n, bool kill) {
    BackupOptions options;
    options.progress_after = options.progress_every = std::chrono::milliseconds(0);
    options.on_progress = [n, kill](std::uint64_t done, std::uint64_t, std::uint64_t) {
      if (done < n) return;
      if (kill) ::_exit(3);  // as a killed process: nothing cleans up
      throw Interrupted{};
    };
    return options;
  };

  {
    SCOPED_TRACE("a failure cleans up after itself");
    const fs::path dest = tmp_.path() / "failed";
    EXPECT_THROW(backup_data_dir(data_, dest, interrupt_after(2, false)), Interrupted);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"data"}));
  }
  {
    SCOPED_TRACE("killed half-way into a new destination");
    const fs::path dest = tmp_.path() / "killed";
    EXPECT_EXIT(backup_data_dir(data_, dest, interrupt_after(2, true)), ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(fs::exists(dest));
  }
  {
    SCOPED_TRACE("killed half-way into an empty destination");
    const fs::path dest = tmp_.path() / "was-empty";
    fs::create_directory(dest);
    EXPECT_EXIT(backup_data_dir(data_, dest, interrupt_after(2, true)), ::testing::ExitedWithCode(3), "");
    for (const std::string& n : entries_of(dest)) EXPECT_TRUE(n.starts_with(".kivo-backup-partial-")) << n;
  }
}

TEST_F(MaintenanceTest, BackupWaitsForAWriterAndCopiesWhatItCommitted) {
  make_record();
  sqlite3* writer = nullptr;
  const std::u8string name = (data_ / db::DB_NAME).u8string();  // SQLite takes UTF-8 names everywhere
  ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO sessions (tags) VALUES ('late')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  const fs::path dest = tmp_.path() / "busy";
  BackupResult result;
  EXPECT_NO_THROW(result = backup_data_dir(data_, dest));
  commit.join();
  sqlite3_close(writer);
  EXPECT_EQ(result.records, 2);
}

// A restore refuses a directory with records, or one holding a file of the backup's name, before it changes
// anything there; into a directory without records it keeps the key it finds and checks whole.
TEST_F(MaintenanceTest, RestoreOnlyIntoADirectoryWithoutRecordsAndReplacesNothing) {
  const Made made = make_record(2);
  const fs::path backup = tmp_.path() / "backup";
  backup_data_dir(data_, backup);

  const fs::path taken = tmp_.path() / "taken";
  fs::create_directories(taken);
  kivo::testing::write_file(taken / fs::path(made.note).filename(), "another note");
  struct Case {
    const char* name;
    fs::path dest;
    const char* refusal;
  };
  const Case refused[] = {
      {"records there", data_, "record(s); restore into a data directory without records"},
      {"a file of the backup's name", taken, "already holds a file of the backup's name"},
      {"not a backup", tmp_.path(), "not a backup"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(c.dest);
    const fs::path from = std::string_view(c.name) == "not a backup" ? taken : backup;
    try {
      restore_data_dir(from, c.dest);
      ADD_FAILURE() << "restored";
    } catch (const RestoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
    EXPECT_EQ(snapshot(c.dest), before);
  }

  // A directory a server started in: its database is empty and its key is its own.
  const fs::path fresh = tmp_.path() / "elsewhere" / "recordings";
  fs::create_directories(fresh);
  std::string own_key;
  kivo::testing::captured_stdout([&] {
    db::init_db(fresh);
    own_key = crypto::load_or_create_key(fresh);
  });
  const RestoreResult result = restore_data_dir(backup, fresh);
  EXPECT_EQ(result.records, 1);
  EXPECT_EQ(kivo::testing::read_file(fresh / "kivo.key"), key_);
  ASSERT_EQ(result.kept_aside.size(), 1u);
  bool own_key_kept = false;
  for (const auto& e : fs::directory_iterator(fresh)) {
    if (e.path().filename().string().starts_with("kivo.key.") &&
        kivo::testing::read_file(e.path()) == own_key)
      own_key_kept = true;
  }
  EXPECT_TRUE(own_key_kept);
  const CheckReport report = check_data_dir(fresh);
  EXPECT_TRUE(report.ok()) << describe_summary(report);
  EXPECT_EQ(report.whole_records, 1);
  EXPECT_EQ(report.rows_pointing_elsewhere, 1);
}

}  // namespace
}  // namespace kivo::maintenance
