#include "database/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "database/sqlite_connection.h"
#include "test_support.h"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::vector<std::string> kFreshColumns = {
    "id",     "created_at", "encrypted_text",   "encrypted_summary", "file_path",
    "tags",   "audio_path", "soap_path",        "summary",           "continued_from_session_id",
    "source", "meta_path",  "prev_audio_paths", "owner_user_id"};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using kivo::testing::read_file;

class SessionStoreTest : public ::testing::Test {
 protected:
  // Runs init_db and returns the lines it wrote to standard output.
  std::vector<std::string> init() {
    return split_lines(kivo::testing::captured_stdout([&] { init_db(dir_); }));
  }

  // SQL the store itself never runs: schema set-up, timestamps, triggers, storage-class checks.
  void sql(const std::string& statement, const std::vector<sqlite::Param>& params = {}) {
    sqlite::Connection conn(dir_ / DB_NAME, sqlite::Connection::Open::kCreate);
    sqlite::Statement st(conn, statement);
    st.bind(params);
    st.run();
  }
  std::string sql_text(const std::string& query, std::int64_t id) {
    sqlite::Connection conn(dir_ / DB_NAME, sqlite::Connection::Open::kExisting);
    sqlite::Statement st(conn, query);
    st.bind({id});
    EXPECT_TRUE(st.step());
    return st.bytes(0);
  }
  // The file format version in the database header: 1 in rollback-journal mode, 2 in write-ahead mode.
  int file_format() {
    std::ifstream db(dir_ / DB_NAME, std::ios::binary);
    char header[20] = {};
    db.read(header, sizeof header);
    EXPECT_EQ(header[18], header[19]);
    return header[18];
  }
  std::vector<std::string> columns() {
    sqlite::Connection conn(dir_ / DB_NAME, sqlite::Connection::Open::kExisting);
    sqlite::Statement st(conn, "PRAGMA table_info(sessions)");
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.bytes(1));
    return names;
  }

  std::int64_t insert(std::optional<std::int64_t> owner, std::optional<std::string> audio = std::nullopt) {
    NewSession row{.encrypted_text = "token",
                   .file_path = (dir_ / "transcript.txt").string(),
                   .tags = "General",
                   .audio_path = std::move(audio),
                   .summary = "summary",
                   .owner_user_id = owner};
    return insert_session(dir_, row);
  }
  SessionRow row(std::int64_t id) {
    auto r = get_session(dir_, id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(SessionRow{});
  }
  void continue_with_audio(std::int64_t id, const std::string& audio) {
    update_session_content(dir_, id, {.encrypted_text = "t2", .tags = "General", .audio_path = audio});
  }

  kivo::testing::TempDir tmp_{"kivo-store"};
  fs::path dir_ = tmp_.path();
};

std::vector<std::int64_t> ids(const std::vector<SessionRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST_F(SessionStoreTest, FreshDatabaseLogsSevenMigrationsOnceAndHasFourteenColumns) {
  EXPECT_THAT(init(),
              ElementsAre("Migrating DB: Adding soap_path column", "Migrating DB: Adding summary column",
                          "Migrating DB: Adding continued_from_session_id column",
                          "Migrating DB: Adding source column", "Migrating DB: Adding meta_path column",
                          "Migrating DB: Adding prev_audio_paths column",
                          "Migrating DB: Adding owner_user_id column"));
  EXPECT_THAT(columns(), ElementsAreArray(kFreshColumns));
  EXPECT_THAT(init(), IsEmpty());
  EXPECT_EQ(init_db(dir_), dir_ / DB_NAME);
}

TEST_F(SessionStoreTest, SixColumnTableGainsAudioPathFirstAndKeepsItsRows) {
  sql("CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TIMESTAMP DEFAULT "
      "CURRENT_TIMESTAMP, encrypted_text BLOB, encrypted_summary BLOB, file_path TEXT, tags TEXT)");
  // Older writers stored the token as TEXT.
  sql("INSERT INTO sessions (encrypted_text, encrypted_summary, file_path, tags) VALUES ('old-token', '', "
      "'/old.txt', 'General')");

  EXPECT_THAT(init(),
              ElementsAre("Migrating DB: Adding audio_path column", "Migrating DB: Adding soap_path column",
                          "Migrating DB: Adding summary column",
                          "Migrating DB: Adding continued_from_session_id column",
                          "Migrating DB: Adding source column", "Migrating DB: Adding meta_path column",
                          "Migrating DB: Adding prev_audio_paths column",
                          "Migrating DB: Adding owner_user_id column"));
  EXPECT_THAT(columns(), ElementsAreArray(kFreshColumns));

  SessionRow old = row(1);
  EXPECT_EQ(old.encrypted_text, "old-token");
  EXPECT_EQ(old.encrypted_summary, "");
  EXPECT_EQ(old.file_path, "/old.txt");
  EXPECT_FALSE(old.audio_path || old.owner_user_id || old.prev_audio_paths);
  // A row from before owners existed is never listed.
  for (std::int64_t owner : {0, 1, -1}) EXPECT_THAT(get_all_sessions(dir_, owner), IsEmpty());
}

TEST_F(SessionStoreTest, FileThatIsNotSqliteIsRefusedAndLeftUnchanged) {
  std::string binary(8192, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31 + 7);
  for (const std::string& content : {std::string("hello, not a database\n"), binary, std::string("SQLite")}) {
    SCOPED_TRACE(content.size());
    const fs::path file = dir_ / DB_NAME;
    std::ofstream(file, std::ios::binary) << content;
    try {
      init();
      ADD_FAILURE() << "init_db accepted a foreign file";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr("not a SQLite database"));
      EXPECT_THAT(e.what(), HasSubstr(file.string()));
    }
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(SessionStoreTest, MissingDatabaseIsAnErrorNotANewFile) {
  EXPECT_THROW(init_db(dir_ / "no-such-dir"), StoreError);
  EXPECT_THROW(get_session(dir_, 1), StoreError);
  EXPECT_THROW(insert(1), StoreError);
  EXPECT_FALSE(fs::exists(dir_ / DB_NAME));
}

TEST_F(SessionStoreTest, InsertStoresEveryColumnAndReadsItBack) {
  init();
  const std::string token("\0\x01\xff\x80token\0", 10);
  NewSession in{.encrypted_text = token,
                .encrypted_summary = "",
                .file_path = "/d/transcript.txt",
                .tags = "감기,General",
                .audio_path = "/d/audio.wav.kivo",
                .soap_path = "/d/soap.txt",
                .summary = "",
                .continued_from_session_id = 7,
                .source = R"({"device": "tablet"})",
                .meta_path = "/d/meta.json",
                .owner_user_id = 42};
  std::int64_t id = insert_session(dir_, in);
  EXPECT_EQ(id, 1);

  SessionRow r = row(id);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.encrypted_text, token);
  ASSERT_TRUE(r.encrypted_summary.has_value());  // a zero-length BLOB, not NULL
  EXPECT_EQ(*r.encrypted_summary, "");
  EXPECT_EQ(r.file_path, "/d/transcript.txt");
  EXPECT_EQ(r.tags, "감기,General");
  EXPECT_EQ(r.audio_path, "/d/audio.wav.kivo");
  EXPECT_EQ(r.soap_path, "/d/soap.txt");
  EXPECT_FALSE(r.summary.has_value());  // empty summary stored as NULL
  EXPECT_EQ(r.continued_from_session_id, 7);
  EXPECT_EQ(r.source, R"({"device": "tablet"})");
  EXPECT_EQ(r.meta_path, "/d/meta.json");
  EXPECT_FALSE(r.prev_audio_paths.has_value());
  EXPECT_EQ(r.owner_user_id, 42);
  EXPECT_THAT(r.created_at.value_or(""),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  EXPECT_EQ(sql_text("SELECT typeof(encrypted_text) || typeof(encrypted_summary) || typeof(summary) || "
                     "typeof(owner_user_id) FROM sessions WHERE id = ?",
                     id),
            "blobblobnullinteger");

  // Absent optionals are NULL; a non-empty summary is kept.
  std::int64_t bare = insert_session(dir_, {.encrypted_text = "t", .file_path = "/f", .tags = "General"});
  SessionRow b = row(bare);
  EXPECT_FALSE(b.audio_path || b.soap_path || b.summary || b.continued_from_session_id || b.source ||
               b.meta_path || b.owner_user_id);
  EXPECT_EQ(row(insert(1)).summary, "summary");

  EXPECT_FALSE(get_session(dir_, 999).has_value());
}

TEST_F(SessionStoreTest, ListsGiveOnlyTheOwnersRowsNewestFirst) {
  init();
  std::int64_t a = insert(5), b = insert(5), other = insert(6), orphan = insert(std::nullopt);
  sql("UPDATE sessions SET created_at = '2027-01-01 10:00:00' WHERE id = ?", {a});
  sql("UPDATE sessions SET created_at = '2027-03-01 10:00:00' WHERE id = ?", {b});
  EXPECT_THAT(ids(get_all_sessions(dir_, 5)), ElementsAre(b, a));
  EXPECT_THAT(ids(get_all_sessions(dir_, 6)), ElementsAre(other));
  for (std::int64_t owner : {0, -1, 7}) EXPECT_THAT(get_all_sessions(dir_, owner), IsEmpty()) << owner;
  EXPECT_TRUE(get_session(dir_, orphan).has_value());  // reachable by id only
}

TEST_F(SessionStoreTest, CriteriaSearchComparesUtcDatesInclusively) {
  init();
  // 08:30 on 8 February at UTC+9 is 23:30 UTC on the 7th.
  std::int64_t id = insert(5);
  std::int64_t orphan = insert(std::nullopt);
  std::int64_t later = insert(5);
  for (std::int64_t r : {id, orphan})
    sql("UPDATE sessions SET created_at = '2027-02-07 23:30:00' WHERE id = ?", {r});
  sql("UPDATE sessions SET created_at = '2027-02-09 00:00:00' WHERE id = ?", {later});

  using Date = std::optional<std::string>;
  struct Case {
    Date from, to;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2027-02-07", "2027-02-07", {id}},
      {"2027-02-08", "2027-02-08", {}},
      {"2027-02-07", std::nullopt, {later, id}},
      {std::nullopt, "2027-02-07", {id}},
      {std::nullopt, "2027-02-06", {}},
      {"2027-02-08", std::nullopt, {later}},
      {std::nullopt, std::nullopt, {later, id}},
      {"", "", {later, id}},  // an empty bound is no bound
      {"", "2027-02-07", {id}},
      {"2027-02-07' OR '1'='1", std::nullopt, {later}},  // a bound text, compared as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.value_or("-") + " .. " + c.to.value_or("-"));
    EXPECT_THAT(ids(search_sessions_by_criteria(dir_, c.from, c.to, 5)), ElementsAreArray(c.expected));
  }
  EXPECT_THAT(search_sessions_by_criteria(dir_, "2027-02-07", "2027-02-07", 6), IsEmpty());
}

TEST_F(SessionStoreTest, NewRecordingMovesTheCurrentOneIntoPrevAudioPaths) {
  init();
  // No current recording: nothing to move.
  std::int64_t none = insert(1);
  continue_with_audio(none, "/d/a.wav");
  EXPECT_EQ(row(none).audio_path, "/d/a.wav");
  EXPECT_FALSE(row(none).prev_audio_paths.has_value());

  // The same recording again moves nothing.
  std::int64_t same = insert(1, "/d/r.wav");
  continue_with_audio(same, "/d/r.wav");
  EXPECT_FALSE(row(same).prev_audio_paths.has_value());

  // r, then a, b, c: oldest first, written with ", " between elements.
  std::int64_t seq = insert(1, "r");
  for (const char* p : {"a", "b", "c"}) continue_with_audio(seq, p);
  EXPECT_EQ(row(seq).audio_path, "c");
  EXPECT_EQ(row(seq).prev_audio_paths, R"(["r", "a", "b"])");
  continue_with_audio(seq, "c");
  EXPECT_EQ(row(seq).prev_audio_paths, R"(["r", "a", "b"])");
}

TEST_F(SessionStoreTest, PrevAudioPathsIsAsciiJsonThatAnyReaderParses) {
  init();
  const std::string path = "/데이터/녹음 \"1\"\\😀.wav";
  std::int64_t id = insert(1, path);
  continue_with_audio(id, "/d/next.wav");
  std::string stored = row(id).prev_audio_paths.value_or("");
  for (char ch : stored) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << stored;
  EXPECT_THAT(stored, HasSubstr("\\ub179\\uc74c"));
  EXPECT_THAT(stored, HasSubstr("\\ud83d\\ude00"));
  EXPECT_EQ(nlohmann::json::parse(stored), nlohmann::json::array({path}));
}

TEST_F(SessionStoreTest, UnreadablePrevAudioPathsCountsAsEmpty) {
  init();
  for (const char* stored : {"not json", "", "{\"a\": 1}", "[\"x\""}) {
    SCOPED_TRACE(stored);
    std::int64_t id = insert(1, "r");
    sql("UPDATE sessions SET prev_audio_paths = ? WHERE id = ?", {sqlite::Text{stored}, id});
    continue_with_audio(id, "n");
    EXPECT_EQ(row(id).prev_audio_paths, R"(["r"])");
    EXPECT_EQ(row(id).audio_path, "n");
  }
}

TEST_F(SessionStoreTest, ContentUpdateWithoutPathsChangesOnlyTextTagsAndSummary) {
  init();
  std::int64_t id = insert_session(dir_, {.encrypted_text = "t1",
                                          .file_path = "/f",
                                          .tags = "General",
                                          .audio_path = "/a",
                                          .soap_path = "/s",
                                          .summary = "one",
                                          .continued_from_session_id = 3,
                                          .source = "\"app\"",
                                          .meta_path = "/m",
                                          .owner_user_id = 9});
  sql("UPDATE sessions SET prev_audio_paths = '[\"/p\"]' WHERE id = ?", {id});
  SessionRow before = row(id);

  // Empty paths are not given: they must not blank a reference.
  EXPECT_EQ(update_session_content(dir_, id,
                                   {.encrypted_text = "t2",
                                    .tags = "감기",
                                    .summary = "two",
                                    .audio_path = "",
                                    .soap_path = "",
                                    .source = "",
                                    .meta_path = ""}),
            id);
  SessionRow after = row(id);
  EXPECT_EQ(after.encrypted_text, "t2");
  EXPECT_EQ(after.tags, "감기");
  EXPECT_EQ(after.summary, "two");
  after.encrypted_text = before.encrypted_text;
  after.tags = before.tags;
  after.summary = before.summary;
  auto tie = [](const SessionRow& r) {
    return std::tie(r.id, r.created_at, r.encrypted_text, r.encrypted_summary, r.file_path, r.tags,
                    r.audio_path, r.soap_path, r.summary, r.continued_from_session_id, r.source, r.meta_path,
                    r.prev_audio_paths, r.owner_user_id);
  };
  EXPECT_TRUE(tie(after) == tie(before));

  update_session_content(dir_, id, {.encrypted_text = "t3", .tags = "General"});
  EXPECT_FALSE(row(id).summary.has_value());
  EXPECT_EQ(sql_text("SELECT typeof(encrypted_text) FROM sessions WHERE id = ?", id), "blob");

  update_session_content(dir_, id,
                         {.encrypted_text = "t4",
                          .tags = "General",
                          .soap_path = "/s2",
                          .source = "\"web\"",
                          .meta_path = "/m2"});
  SessionRow last = row(id);
  EXPECT_EQ(last.soap_path, "/s2");
  EXPECT_EQ(last.source, "\"web\"");
  EXPECT_EQ(last.meta_path, "/m2");
  EXPECT_EQ(last.audio_path, "/a");

  // An id without a row: nothing written, and the caller is told so.
  EXPECT_FALSE(update_session_content(dir_, 77, {.encrypted_text = "x", .tags = "y", .audio_path = "/z"}));
  EXPECT_FALSE(get_session(dir_, 77).has_value());
}

TEST_F(SessionStoreTest, FirstSoapLinkKeepsAnExistingNoteWhileSetReplacesIt) {
  init();
  std::int64_t id = insert(1);
  EXPECT_TRUE(update_session_soap(dir_, id, "/s1"));
  EXPECT_EQ(row(id).soap_path, "/s1");
  EXPECT_FALSE(update_session_soap(dir_, id, "/s2"));
  EXPECT_EQ(row(id).soap_path, "/s1");
  EXPECT_TRUE(set_session_soap_path(dir_, id, "/s3"));
  EXPECT_EQ(row(id).soap_path, "/s3");
  // No row to link: the caller is told, so it can remove the note it wrote.
  EXPECT_FALSE(update_session_soap(dir_, 404, "/x"));
  EXPECT_FALSE(set_session_soap_path(dir_, 404, "/x"));
}

TEST_F(SessionStoreTest, DeletedIdsAreNeverGivenOutAgain) {
  init();
  insert(1);
  std::int64_t last = insert(1);
  delete_session(dir_, last);
  EXPECT_FALSE(get_session(dir_, last).has_value());
  EXPECT_EQ(insert(1), last + 1);
  EXPECT_FALSE(delete_session(dir_, 404).has_value());
}

TEST_F(SessionStoreTest, DeletionAnswersTheRowAsItStoodWhenItWent) {
  init();
  std::int64_t id = insert(1, "/a");
  // A continuation stored before the deletion: the answer names its recording beside the first, so the
  // caller removes both.
  continue_with_audio(id, "/b");
  const std::optional<SessionRow> gone = delete_session(dir_, id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->id, id);
  EXPECT_EQ(gone->audio_path, "/b");
  EXPECT_EQ(gone->prev_audio_paths, R"(["/a"])");
  EXPECT_EQ(gone->owner_user_id, 1);
  // A writer after it finds no row.
  EXPECT_FALSE(delete_session(dir_, id).has_value());
  EXPECT_FALSE(update_session_content(dir_, id, {.encrypted_text = "x", .tags = "y", .audio_path = "/c"}));
  EXPECT_FALSE(set_session_soap_path(dir_, id, "/s"));
}

TEST_F(SessionStoreTest, FailedWriteCarriesSqliteMessageAndLeavesTheRow) {
  init();
  std::int64_t id = insert(1, "/a");
  sql("CREATE TRIGGER no_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'write refused'); END");
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'write refused'); END");
  SessionRow before = row(id);

  const std::function<void()> writes[] = {
      [&] { continue_with_audio(id, "/b"); },
      [&] { set_session_soap_path(dir_, id, "/s"); },
      [&] { update_session_soap(dir_, id, "/s"); },
      [&] { delete_session(dir_, id); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "write succeeded";
    } catch (const StoreError& e) {
      EXPECT_STREQ(e.what(), "write refused");
    }
  }
  SessionRow after = row(id);
  EXPECT_EQ(after.audio_path, before.audio_path);
  EXPECT_EQ(after.prev_audio_paths, before.prev_audio_paths);
  EXPECT_EQ(after.encrypted_text, before.encrypted_text);

  // The failed transaction was rolled back and its connection closed: the next writer is not blocked.
  sql("DROP TRIGGER no_update");
  continue_with_audio(id, "/b");
  EXPECT_EQ(row(id).prev_audio_paths, R"(["/a"])");
}

TEST_F(SessionStoreTest, ConcurrentContinuationsLoseNoRecording) {
  init();
  std::int64_t id = insert(1, "/d/first.wav");
  constexpr int kThreads = 8, kEach = 3;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        for (int k = 0; k < kEach; ++k) {
          continue_with_audio(id, "/d/audio_" + std::to_string(t) + "_" + std::to_string(k) + ".wav");
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  SessionRow r = row(id);
  std::vector<std::string> prev = nlohmann::json::parse(r.prev_audio_paths.value_or("[]"));
  ASSERT_EQ(prev.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(prev.front(), "/d/first.wav");
  std::set<std::string> all(prev.begin(), prev.end());
  all.insert(r.audio_path.value_or(""));
  std::set<std::string> expected = {"/d/first.wav"};
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kEach; ++k)
      expected.insert("/d/audio_" + std::to_string(t) + "_" + std::to_string(k) + ".wav");
  }
  EXPECT_EQ(all, expected);
}

// A big save on a slow or busy machine may hold the write lock past SQLite's 5 s busy wait; another save
// of the same server waits its turn rather than fail with "database is locked" (and be lost).
TEST_F(SessionStoreTest, AWriteOfThisProcessHeldPastTheBusyWaitDelaysTheNextSaveWithoutFailingIt) {
  init();
  std::latch locked(2);
  std::thread long_write([&] {
    sqlite::WriterTurn turn(dir_ / DB_NAME);
    sqlite::Connection writer(dir_ / DB_NAME, sqlite::Connection::Open::kExisting);
    sqlite::Transaction tx(writer);
    sqlite::Statement(writer, "UPDATE sessions SET tags = 'x'").run();
    locked.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    tx.commit();
  });
  locked.arrive_and_wait();
  std::string error;
  std::int64_t id = 0;
  try {
    id = insert(2);
  } catch (const StoreError& e) {
    error = e.what();
  }
  long_write.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(row(id).owner_user_id, 2);
}

TEST_F(SessionStoreTest, HeldOpenTheStoreIsReadBesideAWriteAndLeftAsOneFileAfter) {
  init();
  std::int64_t id = insert(1, "/a");
  {
    StoreHold hold(dir_);
    // Another writer inside an exclusive transaction: in the rollback journal's mode it keeps every reader
    // out, as a big save does from when its row outgrows SQLite's page cache until it commits.
    sqlite::Connection writer(dir_ / DB_NAME, sqlite::Connection::Open::kExisting);
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("UPDATE sessions SET tags = 'uncommitted'");
    EXPECT_EQ(file_format(), 2);
    // Read at once (the busy wait would end in "database is locked"), as last committed.
    EXPECT_EQ(row(id).tags, "General");
    EXPECT_EQ(get_all_sessions(dir_, 1).size(), 1u);
  }
  // Back in rollback-journal mode, with nothing left beside the file.
  EXPECT_EQ(file_format(), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre(DB_NAME));
}

TEST_F(SessionStoreTest, HoldingTheStoreWhileAnotherProgramReadsItKeepsTheOldModeAndWorks) {
  init();
  std::int64_t id = insert(1);
  // A tool in the middle of a read, as the maintenance check may be when the server starts.
  sqlite::Connection tool(dir_ / DB_NAME, sqlite::Connection::Open::kReadOnly);
  tool.exec("BEGIN");
  sqlite::Statement reading(tool, "SELECT id FROM sessions");
  ASSERT_TRUE(reading.step());
  StoreHold hold(dir_);
  EXPECT_EQ(file_format(), 1);
  EXPECT_EQ(row(id).tags, "General");
}

TEST_F(SessionStoreTest, HeldOpenTheJournalIsCutBackAfterABigSave) {
  init();
  StoreHold hold(dir_);
  insert_session(dir_, {.encrypted_text = std::string(12 << 20, 'x'), .file_path = "/t", .tags = "General"});
  const fs::path journal = dir_ / (std::string(DB_NAME) + "-wal");
  EXPECT_GT(fs::file_size(journal), 12u << 20);
  // The next write starts the journal over, from the size of that save down to a few MiB.
  insert(1);
  EXPECT_LE(fs::file_size(journal), 4u << 20);
}

}  // namespace
}  // namespace kivo::db
