// Files written whole: exclusive owner-only creation and renames that never replace.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, NewFileNeverTakesATakenName) {
  write_file(dir_ / "taken", "old");
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    const WriteResult r = write_new_file(dir_ / name, "new");
    EXPECT_EQ(r.step, WriteResult::kCreate) << name;
    EXPECT_EQ(r.err, EEXIST) << name;
  }
  EXPECT_EQ(read_file(dir_ / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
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

TEST_F(FilesTest, AWriteThatDoesNotFitLeavesNothing) {
  kivo::testing::FileSizeLimit limit(64 * 1024);
  {
    NewFile file(dir_ / "big");
    ASSERT_EQ(file.create_error(), 0);
    EXPECT_EQ(file.write(std::string(100 * 1024, 'x')), EFBIG);
  }
  EXPECT_FALSE(fs::exists(dir_ / "big"));
  const WriteResult r = write_new_file(dir_ / "big", std::string(100 * 1024, 'x'));
  EXPECT_EQ(r.step, WriteResult::kWrite);
  EXPECT_EQ(r.err, EFBIG);
  EXPECT_FALSE(fs::exists(dir_ / "big"));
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

}  // namespace
}  // namespace kivo::files
