// Record files where POSIX systems have more to get wrong: a disk that fills (a limit on file sizes stands
// in for it) and what is no regular file (a FIFO, a link to a device or to another record) in a record
// file's place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "crypto_utils/fernet.h"
#include "crypto_utils/record_files.h"
#include "posix_test_support.h"
#include "test_support.h"

namespace kivo::records {
namespace {
namespace fs = std::filesystem;

// Test keys only, made for these tests.
constexpr const char* kKey = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";
const crypto::KeyRing kRing(kKey);
constexpr const char* kStamp = "20270301_143005";

using kivo::testing::read_file;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RecordFilesPosixTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-records"};
  fs::path dir_ = tmp_.path();
};

TEST_F(RecordFilesPosixTest, AWriteThatDoesNotFitLeavesNoFile) {
  const std::string big(3 << 20, 'r');
  {
    // A full disk: the partial first-stage file goes, and no final name is taken.
    kivo::testing::FileSizeLimit limit(1 << 20);
    for (Kind kind : {Kind::kRecording, Kind::kTranscript, Kind::kSoapNote}) {
      try {
        write_record(dir_, kind, kStamp, big, kKey, ".webm");
        ADD_FAILURE() << "written";
      } catch (const FileError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot write"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("File too large"));
      }
    }
    EXPECT_THROW(write_token(dir_, Kind::kTranscript, kStamp, crypto::encrypt_data(big, kKey)), FileError);
    EXPECT_EQ(listing(dir_), std::set<std::string>{});

    // A rewrite that does not fit keeps the old note whole and leaves no temporary file.
    const std::string soap = write_record(dir_, Kind::kSoapNote, kStamp, "S: 원래", kKey);
    EXPECT_THROW(rewrite_soap_note(soap, big, kKey), FileError);
    EXPECT_EQ(read_soap_note(dir_, soap, kRing), "S: 원래");
    EXPECT_EQ(listing(dir_), std::set<std::string>{"soap_20270301_143005.kivo"});
  }
}

// What is no regular file in a record file's place is refused at once, without waiting on it or reading
// what it leads to; a read stops at the size the file had.
TEST_F(RecordFilesPosixTest, OnlyRegularFilesAreRead) {
  const std::string note = write_record(dir_, Kind::kSoapNote, kStamp, "S: 진짜", kKey);
  const fs::path fifo = dir_ / "soap_20270301_143006.kivo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "audio_20270301_143006.wav.kivo";
  fs::create_symlink("/dev/zero", zero);
  const fs::path link = dir_ / "soap_20270301_143007.kivo";
  fs::create_symlink(note, link);
  for (const fs::path& p : {fifo, zero, link}) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(read_soap_note(dir_, p.string(), kRing), std::nullopt);
    EXPECT_THROW(read_record_file(p), FileError);
    EXPECT_THROW(read_recording(p, kRing), FileError);
  }
  db::SessionRow row;
  row.file_path = fifo.string();
  EXPECT_EQ(transcript_for_match(dir_, row, kRing), std::nullopt);
  EXPECT_EQ(read_soap_note(dir_, note, kRing), "S: 진짜");
}

}  // namespace
}  // namespace kivo::records
