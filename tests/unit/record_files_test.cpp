#include "crypto_utils/record_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "crypto_utils/fernet.h"
#include "database/session_store.h"
#include "file_access.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/utf8_path.h"
#include "test_support.h"

namespace kivo::records {
namespace {
namespace fs = std::filesystem;

// Test keys only, made for these tests.
constexpr const char* kKey = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";
const crypto::KeyRing kRing(kKey);
constexpr const char* kOtherKey = "QhumsgQPTCZXXLntfc-X_dJbToDOHHlDv9t4T70RgIs=";
constexpr const char* kStamp = "20270301_143005";

using kivo::testing::read_file;
using kivo::testing::write_file;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RecordFilesTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-records"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_;
};

TEST(FileStamp, IsLocalTimeToTheSecond) {
  std::tm t{};
  t.tm_year = 2027 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 30;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  EXPECT_EQ(file_stamp(std::mktime(&t)), "20270301_143005");
  const std::string now = file_stamp();
  ASSERT_EQ(now.size(), 15u) << now;
  for (std::size_t i = 0; i < now.size(); ++i)
    EXPECT_TRUE(i == 8 ? now[i] == '_' : std::isdigit(static_cast<unsigned char>(now[i])) != 0) << now;
}

TEST(Names, EveryKindWithItsFirstStageAndFinalName) {
  struct Case {
    Kind kind;
    const char* ext;
    unsigned attempt;
    const char* written_as;
    const char* final_name;
  };
  const Case cases[] = {
      {Kind::kTranscript, "", 1, "session_20270301_143005.txt", "session_20270301_143005.kivo"},
      {Kind::kRecording, ".wav", 1, "audio_20270301_143005.wav", "audio_20270301_143005.wav.kivo"},
      {Kind::kRecording, ".m4a", 1, "audio_20270301_143005.m4a", "audio_20270301_143005.m4a.kivo"},
      {Kind::kSoapNote, "", 1, "soap_20270301_143005.kivo", "soap_20270301_143005.kivo"},
      {Kind::kMeta, "", 1, "meta_20270301_143005.kivo", "meta_20270301_143005.kivo"},
      {Kind::kTranscript, "", 2, "session_20270301_143005_2.txt", "session_20270301_143005_2.kivo"},
      {Kind::kRecording, ".wav", 2, "audio_20270301_143005_2.wav", "audio_20270301_143005_2.wav.kivo"},
      {Kind::kSoapNote, "", 3, "soap_20270301_143005_3.kivo", "soap_20270301_143005_3.kivo"},
      {Kind::kMeta, "", 12, "meta_20270301_143005_12.kivo", "meta_20270301_143005_12.kivo"},
  };
  for (const Case& c : cases) {
    Names n = names(c.kind, kStamp, c.ext, c.attempt);
    EXPECT_EQ(n.written_as, c.written_as);
    EXPECT_EQ(n.final_name, c.final_name);
  }
  EXPECT_THROW(names(Kind::kSoapNote, "../x"), FileError);
  EXPECT_THROW(names(Kind::kRecording, kStamp, "/../x"), FileError);
}

TEST(Names, StageOfAFileName) {
  const std::pair<const char*, NameStage> cases[] = {
      {"session_20270301_143005.kivo", NameStage::kFinal},
      {"session_20270301_143005_2.kivo", NameStage::kFinal},
      {"audio_20270301_143005.wav.kivo", NameStage::kFinal},
      {"audio_20270301_143005_3.webm.kivo", NameStage::kFinal},
      {"soap_20270301_143005.kivo", NameStage::kFinal},
      {"meta_20270301_143005_12.kivo", NameStage::kFinal},
      {"session_20270301_143005.txt", NameStage::kFirstStage},
      {"audio_20270301_143005_2.m4a", NameStage::kFirstStage},
      {"audio_20270301_143005.ogg.kivo", NameStage::kNotRecord},
      {"session_2027031_143005.kivo", NameStage::kNotRecord},
      {"session_20270301_143005_x.kivo", NameStage::kNotRecord},
      {"soap_20270301_143005.txt", NameStage::kNotRecord},
      {".soap_20270301_143005.kivo.tmp-1-1", NameStage::kNotRecord},
      {"kivo.key", NameStage::kNotRecord},
      {"patient_data.db", NameStage::kNotRecord},
  };
  for (const auto& [name, stage] : cases) EXPECT_EQ(name_stage(name), stage) << name;
}

TEST(Names, ExtensionFromTheMimeHint) {
  const std::pair<const char*, const char*> cases[] = {
      {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"},
      {"audio/mp4", ".m4a"},
      {"audio/x-m4a", ".m4a"},
      {"audio/webm;codecs=opus", ".webm"},
      {"audio/ogg", ".webm"},
      {"", ".webm"},
      {"AUDIO/WAV", ".webm"},
      {"audio/mp4; wav", ".wav"},
  };
  for (auto [hint, ext] : cases) EXPECT_EQ(audio_extension(hint), ext) << hint;
}

TEST_F(RecordFilesTest, TranscriptEndsUnderItsFinalName) {
  // A parent folder named like a text file must keep its name.
  dir_ = root_ / "notes.txt" / "data";
  fs::create_directories(dir_);
  const std::string path = write_record(dir_, Kind::kTranscript, kStamp, "안녕하세요", kKey);
  EXPECT_EQ(path, (dir_ / "session_20270301_143005.kivo").string());
  EXPECT_EQ(listing(dir_), std::set<std::string>{"session_20270301_143005.kivo"});
  EXPECT_EQ(crypto::decrypt_data(read_file(path), kKey), "안녕하세요");
  EXPECT_TRUE(kivo::testing::is_owner_only(path));
}

TEST_F(RecordFilesTest, EachKindIsWrittenAsOneToken) {
  const std::string bytes("\x00\xff\x10 wav", 7);
  const std::string audio = write_record(dir_, Kind::kRecording, kStamp, bytes, kKey, ".m4a");
  const std::string soap = write_record(dir_, Kind::kSoapNote, kStamp, "S: 두통", kKey);
  const std::string meta = write_record(dir_, Kind::kMeta, kStamp, R"({"기기": "태블릿"})", kKey);
  const std::string token = crypto::encrypt_data("대화", kKey);
  const std::string transcript = write_token(dir_, Kind::kTranscript, kStamp, token);
  EXPECT_EQ(audio, (dir_ / "audio_20270301_143005.m4a.kivo").string());
  EXPECT_EQ(soap, (dir_ / "soap_20270301_143005.kivo").string());
  EXPECT_EQ(meta, (dir_ / "meta_20270301_143005.kivo").string());
  EXPECT_EQ(read_file(transcript), token);
  EXPECT_EQ(read_recording(audio, kRing), bytes);
  EXPECT_EQ(crypto::decrypt_data(read_file(meta), kKey), R"({"기기": "태블릿"})");
  EXPECT_EQ(listing(dir_).size(), 4u);
  for (const std::string& p : {audio, soap, meta, transcript}) {
    const std::string content = read_file(p);
    EXPECT_EQ(content.find_first_of("\r\n"), std::string::npos) << p;
  }
}

TEST_F(RecordFilesTest, WritesInOneSecondGetDistinctNames) {
  struct Case {
    Kind kind;
    const char* ext;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {Kind::kTranscript, "", "session_20270301_143005.kivo", "session_20270301_143005_2.kivo"},
      {Kind::kRecording, ".wav", "audio_20270301_143005.wav.kivo", "audio_20270301_143005_2.wav.kivo"},
      {Kind::kSoapNote, "", "soap_20270301_143005.kivo", "soap_20270301_143005_2.kivo"},
      {Kind::kMeta, "", "meta_20270301_143005.kivo", "meta_20270301_143005_2.kivo"},
  };
  for (const Case& c : cases) {
    const std::string a = write_record(dir_, c.kind, kStamp, "first record", kKey, c.ext);
    const std::string b = write_record(dir_, c.kind, kStamp, "second record", kKey, c.ext);
    EXPECT_EQ(fs::path(a).filename(), c.first);
    EXPECT_EQ(fs::path(b).filename(), c.second);
    EXPECT_EQ(crypto::decrypt_data(read_file(a), kKey), "first record");
    EXPECT_EQ(crypto::decrypt_data(read_file(b), kKey), "second record");
  }
  EXPECT_EQ(listing(dir_).size(), 8u);  // no first-stage file left behind
}

TEST_F(RecordFilesTest, ATakenFinalOrFirstStageNameIsNeverReplaced) {
  // Another record's final file, and a file left under a first-stage name by a failed rename.
  write_file(dir_ / "session_20270301_143005.kivo", "other record");
  write_file(dir_ / "audio_20270301_143005_2.webm", "left over");
  write_file(dir_ / "audio_20270301_143005.webm.kivo", "other recording");
  const std::string t = write_record(dir_, Kind::kTranscript, kStamp, "mine", kKey);
  const std::string a = write_record(dir_, Kind::kRecording, kStamp, "mine", kKey, ".webm");
  EXPECT_EQ(fs::path(t).filename(), "session_20270301_143005_2.kivo");
  EXPECT_EQ(fs::path(a).filename(), "audio_20270301_143005_3.webm.kivo");
  EXPECT_EQ(read_file(dir_ / "session_20270301_143005.kivo"), "other record");
  EXPECT_EQ(read_file(dir_ / "audio_20270301_143005_2.webm"), "left over");
  EXPECT_EQ(read_file(dir_ / "audio_20270301_143005.webm.kivo"), "other recording");
  EXPECT_FALSE(fs::exists(dir_ / "session_20270301_143005.txt"));
}

TEST_F(RecordFilesTest, ConcurrentWritersOfOneSecondKeepTheirOwnFiles) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        paths[t].push_back(write_record(dir_, Kind::kTranscript, kStamp,
                                        "writer " + std::to_string(t) + " #" + std::to_string(i), kKey));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      all.insert(paths[t][i]);
      EXPECT_EQ(crypto::decrypt_data(read_file(paths[t][i]), kKey),
                "writer " + std::to_string(t) + " #" + std::to_string(i));
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(listing(dir_).size(), std::size_t{kThreads * kEach});
}

TEST_F(RecordFilesTest, APlaintextHandedOverInPiecesIsStreamedIntoOneToken) {
  std::string recording;
  for (int i = 0; i < 300000; ++i) recording += static_cast<char>(i * 7);
  const std::string path = write_record_from(
      dir_, Kind::kRecording, kStamp,
      [&](const auto& put) {
        for (std::size_t at = 0; at < recording.size(); at += 70001)
          put(std::string_view(recording).substr(at, 70001));
      },
      kKey, ".wav");
  EXPECT_EQ(path, (dir_ / "audio_20270301_143005.wav.kivo").string());
  const std::string token = read_file(path);
  EXPECT_EQ(token.size(), crypto::TokenWriter::token_size(recording.size()));
  EXPECT_EQ(read_recording(path, kRing), recording);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"audio_20270301_143005.wav.kivo"});
}

TEST_F(RecordFilesTest, WhileAFileIsWrittenOnlyItsTemporaryNameExists) {
  // A process that ends here (a kill, a power cut) must leave nothing under a record's name, final or
  // first-stage: only a temporary file, which the next start removes.
  struct Case {
    Kind kind;
    const char* ext;
  };
  for (const Case& c : {Case{Kind::kTranscript, ""}, Case{Kind::kRecording, ".wav"},
                        Case{Kind::kSoapNote, ""}, Case{Kind::kMeta, ""}}) {
    std::set<std::string> seen;
    const std::string path = write_record_from(
        dir_, c.kind, kStamp,
        [&](const auto& put) {
          put("first half ");
          seen = listing(dir_);
          put("second half");
        },
        kKey, c.ext);
    ASSERT_EQ(seen.size(), 1u);
    const std::string during = *seen.begin();
    EXPECT_TRUE(files::is_temporary_name(during)) << during;
    EXPECT_EQ(name_stage(during), NameStage::kNotRecord) << during;
    EXPECT_EQ(crypto::decrypt_data(read_file(path), kKey), "first half second half");
    EXPECT_EQ(listing(dir_), std::set<std::string>{fs::path(path).filename().string()});
    fs::remove(path);
  }
}

TEST_F(RecordFilesTest, AProducerThatFailsLeavesNoFile) {
  const std::string soap = write_record(dir_, Kind::kSoapNote, kStamp, "S: 원래", kKey);
  // A producer that fails: its failure passes through and the file goes too.
  EXPECT_THROW(write_record_from(
                   dir_, Kind::kRecording, kStamp,
                   [](const auto& put) {
                     put(std::string(100000, 'a'));
                     throw std::runtime_error("recording unreadable");
                   },
                   kKey, ".webm"),
               std::runtime_error);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"soap_20270301_143005.kivo"});
}

TEST_F(RecordFilesTest, SoapRewriteIsSeenWholeOrNotAtAll) {
  const std::string note_a(200000, 'a'), note_b(300000, 'b');
  const std::string path = write_record(dir_, Kind::kSoapNote, kStamp, note_a, kKey);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::optional<std::string> note = read_soap_note(dir_, path, kRing);
      if (!note || (*note != note_a && *note != note_b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) rewrite_soap_note(path, i % 2 ? note_a : note_b, kKey);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read_soap_note(dir_, path, kRing), note_a);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"soap_20270301_143005.kivo"});  // no temporary left
}

TEST_F(RecordFilesTest, SoapRewriteCreatesAMissingFile) {
  const fs::path path = dir_ / "soap_20270301_143005.kivo";
  rewrite_soap_note(path, "", kKey);
  EXPECT_EQ(read_soap_note(dir_, path.string(), kRing), "");
  EXPECT_THROW(rewrite_soap_note(dir_ / "missing" / "soap.kivo", "x", kKey), FileError);
}

TEST_F(RecordFilesTest, SoapReadBack) {
  const std::string foreign = crypto::encrypt_data("다른 키", kOtherKey);
  auto note = [&](int n) { return dir_ / ("soap_20270301_14300" + std::to_string(n) + ".kivo"); };
  write_file(note(1), crypto::encrypt_data("S: 두통\nO: 정상", kKey));
  write_file(note(2), "S: 두통\r\nO: 정상\rA: 없음\n");
  write_file(note(3), foreign);
  write_file(note(4), "");
  write_file(note(5), "caf\xe9");
  fs::create_directory(note(6));
  write_file(dir_ / "notes.txt", "S: 이름이 기록 파일이 아님");
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {note(1).string(), "S: 두통\nO: 정상"},
      {note(2).string(), "S: 두통\nO: 정상\nA: 없음\n"},
      {note(3).string(), foreign},
      {note(4).string(), ""},
      {note(5).string(), std::nullopt},
      {note(7).string(), std::nullopt},
      {note(6).string(), std::nullopt},
      // Found by name in the data directory, wherever the row was written.
      {"/old/home/recordings/soap_20270301_143001.kivo", "S: 두통\nO: 정상"},
      {"C:\\Users\\kim\\AppData\\KIVO\\soap_20270301_143001.kivo", "S: 두통\nO: 정상"},
      {(dir_ / "notes.txt").string(), std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_soap_note(dir_, c.path, kRing), c.note) << c.path.value_or("(null)");
}

TEST_F(RecordFilesTest, TranscriptForMatchFallsBackToTheFile) {
  const std::string file = write_record(dir_, Kind::kTranscript, kStamp, "파일의 대화", kKey);
  const std::string bad_file = (dir_ / "session_20270301_143009.kivo").string();
  write_file(bad_file, "not a token");
  struct Case {
    const char* name;
    std::optional<std::string> encrypted_text;
    std::optional<std::string> file_path;
    std::optional<std::string> transcript;
  };
  const Case cases[] = {
      {"row token", crypto::encrypt_data("행의 대화", kKey), file, "행의 대화"},
      {"row token under another key", crypto::encrypt_data("행", kOtherKey), file, "파일의 대화"},
      {"row token of empty text", crypto::encrypt_data("", kKey), file, "파일의 대화"},
      {"no row token", std::nullopt, file, "파일의 대화"},
      {"no row token, no file", std::nullopt, (dir_ / "missing").string(), std::nullopt},
      {"bad row token, bad file", std::string("junk"), bad_file, std::nullopt},
      {"bad row token, no file path", std::string("junk"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    db::SessionRow row;
    row.encrypted_text = c.encrypted_text;
    row.file_path = c.file_path;
    EXPECT_EQ(transcript_for_match(dir_, row, kRing), c.transcript) << c.name;
  }
}

TEST_F(RecordFilesTest, RecordingReadBackFailures) {
  const std::string path = write_record(dir_, Kind::kRecording, kStamp, "abc", kKey, ".webm");
  EXPECT_EQ(read_recording(path, kRing), "abc");
  EXPECT_THROW(read_recording(path, crypto::KeyRing(kOtherKey)), crypto::CryptoError);
  try {
    read_recording(dir_ / "missing.kivo", kRing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const FileError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("missing.kivo"));
  }
}

TEST(AudioParts, FromTheRow) {
  struct Case {
    std::optional<std::string> prev;
    std::optional<std::string> audio;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {std::nullopt, "/d/a.kivo", {"/d/a.kivo"}},
      {std::nullopt, std::nullopt, {}},
      {"not json[", "/d/a.kivo", {"/d/a.kivo"}},
      {R"(["", "/d/1.kivo", "/d/2.kivo"])", "/d/3.kivo", {"/d/1.kivo", "/d/2.kivo", "/d/3.kivo"}},
      {R"([null, "/d/1.kivo"])", std::nullopt, {"/d/1.kivo"}},
      {"", "/d/a.kivo", {"/d/a.kivo"}},
      {"[]", "", {}},
      {R"({"a": "/d/1.kivo"})", "/d/a.kivo", {"/d/a.kivo"}},
  };
  for (const Case& c : cases) {
    db::SessionRow row;
    row.prev_audio_paths = c.prev;
    row.audio_path = c.audio;
    EXPECT_EQ(_audio_parts(row), c.parts) << c.prev.value_or("(null)");
  }
}

TEST_F(RecordFilesTest, DeletionOfARecordSavedOnceAndContinuedTwice) {
  // Three saves, each with a transcript, a recording, a SOAP note and metadata, as the save writes them.
  const char* stamps[] = {"20270301_143005", "20270301_150000", "20270301_160000"};
  std::vector<std::string> transcripts, recordings, soaps, metas;
  for (const char* s : stamps) {
    transcripts.push_back(write_record(dir_, Kind::kTranscript, s, "t", kKey));
    recordings.push_back(write_record(dir_, Kind::kRecording, s, "r", kKey, ".wav"));
    soaps.push_back(write_record(dir_, Kind::kSoapNote, s, "s", kKey));
    metas.push_back(write_record(dir_, Kind::kMeta, s, "{}", kKey));
  }
  db::SessionRow row;
  row.file_path = transcripts[0];
  row.audio_path = recordings[2];
  row.prev_audio_paths = python_json(Json::array({recordings[0], recordings[1]}), true);  // as the store does
  row.soap_path = soaps[2];
  row.meta_path = metas[2];

  const std::vector<Removal> set = deletion_set(dir_, row);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Removal& r : set) got.emplace_back(r.path.string(), r.column);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{recordings[0], ""},
                                                                   {recordings[1], ""},
                                                                   {transcripts[0], "file_path"},
                                                                   {recordings[2], "audio_path"},
                                                                   {soaps[2], "soap_path"}}));
  for (const Removal& r : set) EXPECT_EQ(remove_if_exists(r.path), std::nullopt) << r.path;

  std::set<std::string> expected;
  for (const auto& p : {transcripts[1], transcripts[2], soaps[0], soaps[1], metas[0], metas[1], metas[2]})
    expected.insert(fs::path(p).filename().string());
  EXPECT_EQ(listing(dir_), expected);
}

// A stored path is only a name to look for in the data directory: a row written in another place finds
// this directory's file, and one whose name is no record file's finds nothing at all.
TEST_F(RecordFilesTest, StoredPathsResolveByNameInTheDataDirectory) {
  const struct {
    std::string stored;
    std::optional<std::string> name;
  } cases[] = {
      {"/home/kim/.config/KIVO/recordings/audio_20270301_143005.wav.kivo", "audio_20270301_143005.wav.kivo"},
      {"recordings/soap_20270301_143005_2.kivo", "soap_20270301_143005_2.kivo"},
      {"C:\\Users\\kim\\KIVO\\recordings\\session_20270301_143005.kivo", "session_20270301_143005.kivo"},
      {"meta_20270301_143005.kivo", "meta_20270301_143005.kivo"},
      {"/etc/passwd", std::nullopt},
      {"/data/recordings/../../etc/soap_20270301_143005.kivo/..", std::nullopt},
      {"/data/recordings/patient_data.db", std::nullopt},
      {"/data/recordings/kivo.key", std::nullopt},
      {"/data/recordings/session_20270301_143005.txt", std::nullopt},
      {"/data/recordings/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<fs::path> got = record_file_path(dir_, c.stored);
    EXPECT_EQ(got, c.name ? std::optional<fs::path>(dir_ / *c.name) : std::nullopt) << c.stored;
  }

  db::SessionRow row;
  row.file_path = "/elsewhere/session_20270301_143005.kivo";
  row.audio_path = "/elsewhere/audio_20270301_143005.wav.kivo";
  row.prev_audio_paths = R"(["/etc/shadow", "/elsewhere/audio_20270301_140000.webm.kivo"])";
  row.soap_path = "/elsewhere/patient_data.db";
  row.meta_path = "/elsewhere/meta_20270301_143005.kivo";
  std::vector<std::string> removed;
  for (const Removal& r : deletion_set(dir_, row)) removed.push_back(r.path.string());
  EXPECT_EQ(removed, (std::vector<std::string>{(dir_ / "audio_20270301_140000.webm.kivo").string(),
                                               (dir_ / "session_20270301_143005.kivo").string(),
                                               (dir_ / "audio_20270301_143005.wav.kivo").string()}));
  EXPECT_EQ(named_file_names(row),
            (std::vector<std::string>{"session_20270301_143005.kivo", "audio_20270301_140000.webm.kivo",
                                      "audio_20270301_143005.wav.kivo", "meta_20270301_143005.kivo"}));
}

// A clinician's data directory under a user name in Korean (C:\\Users\\김민지\\AppData\\Roaming on Windows):
// the store and the record files there are made, found, read and removed like any other.
TEST_F(RecordFilesTest, ADataDirectoryWithKoreanCharactersInItsPath) {
  dir_ = root_ / utf8_path("김민지") / utf8_path("기록");
  fs::create_directories(dir_);
  kivo::testing::captured_stdout([&] { db::init_db(dir_); });
  const std::string transcript = write_record(dir_, Kind::kTranscript, kStamp, "환자 기록", kKey);
  const std::string recording = write_record(dir_, Kind::kRecording, kStamp, "소리", kKey, ".wav");
  const std::string soap = write_record(dir_, Kind::kSoapNote, kStamp, "S: 두통", kKey);
  const std::int64_t id = db::insert_session(dir_, {.encrypted_text = crypto::encrypt_data("환자 기록", kKey),
                                                    .file_path = transcript,
                                                    .tags = "General",
                                                    .audio_path = recording,
                                                    .soap_path = soap,
                                                    .owner_user_id = 1});
  const std::optional<db::SessionRow> row = db::get_session(dir_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_path, transcript);
  EXPECT_EQ(transcript_for_match(dir_, *row, kRing), "환자 기록");
  EXPECT_EQ(read_soap_note(dir_, row->soap_path, kRing), "S: 두통");
  EXPECT_EQ(read_recording(utf8_path(*row->audio_path), kRing), "소리");
  for (const Removal& r : deletion_set(dir_, *row)) EXPECT_EQ(remove_if_exists(r.path), std::nullopt);
  EXPECT_EQ(listing(dir_), std::set<std::string>{db::DB_NAME});
}

TEST_F(RecordFilesTest, RemoveIfExists) {
  EXPECT_EQ(remove_if_exists((dir_ / "missing").string()), std::nullopt);
  fs::create_directory(dir_ / "folder");
  std::optional<std::string> error = remove_if_exists((dir_ / "folder").string());
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, ::testing::HasSubstr("folder"));
  EXPECT_TRUE(fs::exists(dir_ / "folder"));
}

}  // namespace
}  // namespace kivo::records
