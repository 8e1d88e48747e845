// Files written whole: exclusive owner-only creation and renames that never replace.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "file_access.h"
#include "test_support.h"

namespace kivo::files {
namespace {
namespace fs = std::filesystem;

using kivo::testing::read_file;
using kivo::testing::write_file;

class FilesTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, NewFileIsWholeAndOwnerOnly) {
  const fs::path p = dir_ / "new";
  EXPECT_TRUE(write_new_file(p, "content").ok());
  EXPECT_EQ(read_file(p), "content");
  EXPECT_TRUE(kivo::testing::is_owner_only(p));
}

TEST_F(FilesTest, NewFileNeverTakesATakenName) {
  write_file(dir_ / "taken", "old");
  const WriteResult r = write_new_file(dir_ / "taken", "new");
  EXPECT_EQ(r.step, WriteResult::kCreate);
  EXPECT_EQ(r.err, EEXIST);
  EXPECT_EQ(read_file(dir_ / "taken"), "old");
}

TEST_F(FilesTest, ANewFileCountsOnlyOnceCommitted) {
  {
    NewFile abandoned(dir_ / "abandoned");
    ASSERT_EQ(abandoned.create_error(), 0);
    EXPECT_EQ(abandoned.write("part"), 0);
  }
  EXPECT_FALSE(fs::exists(dir_ / "abandoned"));

  {
    NewFile file(dir_ / "whole");
    EXPECT_EQ(file.write("one "), 0);
    EXPECT_EQ(file.write("two"), 0);
    EXPECT_EQ(file.commit(), 0);
  }
  EXPECT_EQ(read_file(dir_ / "whole"), "one two");

  NewFile taken(dir_ / "whole");
  EXPECT_EQ(taken.create_error(), EEXIST);
  EXPECT_EQ(taken.write("x"), EEXIST);
  EXPECT_EQ(read_file(dir_ / "whole"), "one two");
}

TEST_F(FilesTest, RenameNeverReplacesAnExistingFile) {
  for (bool force_link : {false, true}) {
    const fs::path from = dir_ / "from", to = dir_ / "to";
    write_file(from, "new");
    write_file(to, "old");
    EXPECT_EQ(rename_no_replace(from, to, force_link), EEXIST);
    EXPECT_EQ(read_file(from), "new");
    EXPECT_EQ(read_file(to), "old");
    fs::remove(to);
    EXPECT_EQ(rename_no_replace(from, to, force_link), 0);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(to), "new");
    fs::remove(to);
  }
}

TEST_F(FilesTest, CopyIsWholeOwnerOnlyAndNeverReplaces) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  write_file(dir_ / "src", big);
  kivo::testing::open_to_others(dir_ / "src");
  for (bool sync : {true, false}) {
    const fs::path to = dir_ / (sync ? "synced" : "unsynced");
    const CopyResult copied = copy_to_new_file(dir_ / "src", to, sync);
    ASSERT_TRUE(copied.ok()) << copied.err;
    EXPECT_EQ(copied.bytes, big.size());
    EXPECT_EQ(read_file(to), big);
    EXPECT_TRUE(kivo::testing::is_owner_only(to));
  }
  EXPECT_EQ(sync_file_system(dir_), 0);

  write_file(dir_ / "taken", "keep");
  fs::create_directory(dir_ / "folder");
  const struct {
    const char* what;
    fs::path from, to;
    CopyResult::Step step;
    int err;
  } cases[] = {
      {"taken target", dir_ / "src", dir_ / "taken", CopyResult::kCreate, EEXIST},
      {"missing source", dir_ / "none", dir_ / "new1", CopyResult::kOpen, ENOENT},
      {"directory source", dir_ / "folder", dir_ / "new2", CopyResult::kOpen, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CopyResult copied = copy_to_new_file(c.from, c.to);
    EXPECT_EQ(copied.step, c.step);
    EXPECT_EQ(copied.err, c.err);
  }
  EXPECT_EQ(read_file(dir_ / "taken"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "new1") || fs::exists(dir_ / "new2"));
}

TEST(TemporaryNames, TellTemporaryFilesFromEveryOtherFile) {
  const std::pair<const char*, bool> cases[] = {
      {".soap_20270301_143005.kivo.tmp-4242-0", true},
      {".audio_20270301_143005.wav.kivo.tmp-1-17", true},
      {".local_token.tmp-99-3", true},
      {"soap_20270301_143005.kivo", false},
      {"session_20270301_143005.txt", false},
      {".local_token", false},
      {".local_token.tmp-", false},
      {".x.tmp-12", false},
      {".x.tmp-12-", false},
      {".x.tmp-a-1", false},
      {"x.tmp-1-2", false},
      {".tmp-1-2", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(is_temporary_name(name), temporary) << name;

  const fs::path a = temporary_path("/data/soap_20270301_143005.kivo");
  const fs::path b = temporary_path("/data/soap_20270301_143005.kivo");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), "/data");
  EXPECT_TRUE(is_temporary_name(a.filename().string())) << a;
}

TEST_F(FilesTest, RemovingTemporaryFilesTakesThemAndNothingElse) {
  const fs::path temp = temporary_path(dir_ / "meta_20270301_143005.kivo");
  write_file(temp, "half");
  write_file(dir_ / "meta_20270301_143005.kivo", "whole");
  write_file(dir_ / ".local_token", "token");
  fs::create_directory(dir_ / ".folder.tmp-1-1");
  fs::create_directory(dir_ / "sub");
  const fs::path below = temporary_path(dir_ / "sub" / "deeper");
  write_file(below, "not in the directory itself");
  std::vector<std::string> failures;
  EXPECT_EQ(remove_temporary_files(dir_, &failures), std::vector<std::string>{temp.filename().string()});
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(temp));
  for (const char* kept : {"meta_20270301_143005.kivo", ".local_token", ".folder.tmp-1-1", "sub"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_TRUE(fs::exists(below));
}

}  // namespace
}  // namespace kivo::files
