// The Windows forms of the file steps, run as a Windows program (under Wine here): names with Korean
// characters reach the system intact through the UTF-16 calls, new files are owner-only (an ACL of their
// own that no one else may read through), a rename never replaces, and a data directory is locked once.
#include <gtest/gtest.h>

#include <string>

#include "platform/data_dir_lock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/owner_only.h"
#include "platform/utf8_path.h"
#include "test_support.h"

namespace kivo::files {
namespace {

TEST(WindowsFiles, KoreanNamesAreWrittenReadAndRenamedIntact) {
  testing::TempDir tmp("kivo-win-files");
  const std::filesystem::path dir = tmp.path() / utf8_path("김민지의 기록");
  ASSERT_EQ(platform::create_owner_only_directory(dir), 0);
  const std::filesystem::path first = dir / utf8_path("진료.kivo");
  ASSERT_TRUE(write_new_file(first, "첫 기록").ok());
  // The name the system holds is the one given: listing the directory finds it under its UTF-8 text.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"진료.kivo"});
  EXPECT_EQ(testing::read_file(first), "첫 기록");

  FileStatus st;
  ASSERT_EQ(entry_status(first, st), 0);
  EXPECT_EQ(st.kind, FileStatus::kRegular);
  EXPECT_EQ(st.size, std::string("첫 기록").size());

  UniqueFd fd = open_for_reading(first);
  ASSERT_GE(fd.get(), 0);
  char buf[4] = {};
  EXPECT_EQ(read_at(fd.get(), buf, 3, 4), 3);  // "기" after "첫 "
  EXPECT_EQ(std::string(buf, 3), "기");
  fd.close();

  const std::filesystem::path second = dir / utf8_path("진료 2.kivo");
  ASSERT_TRUE(write_new_file(second, "둘째").ok());
  EXPECT_EQ(rename_no_replace(second, first), EEXIST);
  EXPECT_EQ(testing::read_file(first), "첫 기록");  // untouched
  EXPECT_EQ(rename_replacing(second, first), 0);
  EXPECT_EQ(testing::read_file(first), "둘째");
  EXPECT_EQ(write_new_file(first, "x").step, WriteResult::kCreate);  // exclusive
}

TEST(WindowsFiles, NewFilesAndDirectoriesAreTheOwnersAlone) {
  testing::TempDir tmp("kivo-win-acl");
  const std::filesystem::path key = tmp.path() / "kivo.key";
  ASSERT_TRUE(write_new_file(key, "secret").ok());
  EXPECT_EQ(others_access(key), std::nullopt);
  const std::filesystem::path dir = tmp.path() / "recordings";
  ASSERT_EQ(platform::create_owner_only_directory(dir), 0);
  EXPECT_EQ(others_access(dir), std::nullopt);
  // A file made by other means in a folder that lets everyone read is told, and tightened.
  const std::filesystem::path loose = tmp.path() / "loose.txt";
  testing::write_file(loose, "x");
  if (others_access(loose)) {
    const platform::Tightening t = platform::make_owner_only(loose);
    EXPECT_TRUE(t.changed) << t.error;
    EXPECT_EQ(others_access(loose), std::nullopt);
  }
}

TEST(WindowsFiles, EnvironmentRoundTripsKoreanText) {
  env::set("KIVO_TEST_PATH", "C:\\Users\\김민지\\AppData\\Roaming");
  EXPECT_EQ(env::get("KIVO_TEST_PATH"), "C:\\Users\\김민지\\AppData\\Roaming");
  EXPECT_EQ(utf8_path(*env::get("KIVO_TEST_PATH")).wstring(), L"C:\\Users\\김민지\\AppData\\Roaming");
  EXPECT_EQ(env::get("KIVO_TEST_NOT_SET_ANYWHERE"), std::nullopt);
}

TEST(WindowsFiles, ADataDirectoryIsLockedOnceAndFreedWithItsHolder) {
  testing::TempDir tmp("kivo-win-lock");
  const std::filesystem::path dir = tmp.path() / utf8_path("기록");
  std::filesystem::create_directory(dir);
  platform::LockAttempt first = platform::lock_directory(dir);
  ASSERT_TRUE(first.lock) << first.error;
  // The same directory by another spelling of its name is the same lock.
  const platform::LockAttempt second = platform::lock_directory(tmp.path() / utf8_path("기록") / ".");
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.in_use);
  first.lock.reset();
  EXPECT_TRUE(platform::lock_directory(dir).lock);
}

}  // namespace
}  // namespace kivo::files
