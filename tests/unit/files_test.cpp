// Files written whole: exclusive owner-only creation and renames that never replace.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "test_support.h"

namespace kivo::files {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

class FilesTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, NewFileIsWholeAndOwnerOnly) {
  const fs::path p = dir_ / "new";
  EXPECT_TRUE(write_new_file(p, "content").ok());
  EXPECT_EQ(slurp(p), "content");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, NewFileNeverTakesATakenName) {
  spit(dir_ / "taken", "old");
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    const WriteResult r = write_new_file(dir_ / name, "new");
    EXPECT_EQ(r.step, WriteResult::kCreate) << name;
    EXPECT_EQ(r.err, EEXIST) << name;
  }
  EXPECT_EQ(slurp(dir_ / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FilesTest, RenameNeverReplacesAnExistingFile) {
  for (bool force_link : {false, true}) {
    const fs::path from = dir_ / "from", to = dir_ / "to";
    spit(from, "new");
    spit(to, "old");
    EXPECT_EQ(rename_no_replace(from, to, force_link), EEXIST);
    EXPECT_EQ(slurp(from), "new");
    EXPECT_EQ(slurp(to), "old");
    fs::remove(to);
    EXPECT_EQ(rename_no_replace(from, to, force_link), 0);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(slurp(to), "new");
    fs::remove(to);
  }
}

}  // namespace
}  // namespace kivo::files
