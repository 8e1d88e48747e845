// The file steps where POSIX systems have more to get wrong: symbolic links in the way of a new file or a
// copy, and a write that does not fit (a limit on file sizes stands in for a full disk).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "posix_test_support.h"
#include "test_support.h"

namespace kivo::files {
namespace {
namespace fs = std::filesystem;

using kivo::testing::read_file;
using kivo::testing::write_file;

class FilesPosixTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesPosixTest, NewFileIsNotWrittenThroughADanglingLink) {
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  const WriteResult r = write_new_file(dir_ / "dangling", "new");
  EXPECT_EQ(r.step, WriteResult::kCreate);
  EXPECT_EQ(r.err, EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FilesPosixTest, AWriteThatDoesNotFitLeavesNothing) {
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

TEST_F(FilesPosixTest, CopyNeverFollowsALink) {
  write_file(dir_ / "src", "content");
  fs::create_symlink(dir_ / "src", dir_ / "link");
  const CopyResult copied = copy_to_new_file(dir_ / "link", dir_ / "new");
  EXPECT_EQ(copied.step, CopyResult::kOpen);
  EXPECT_EQ(copied.err, ELOOP);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(read_file(dir_ / "src"), "content");
}

}  // namespace
}  // namespace kivo::files
