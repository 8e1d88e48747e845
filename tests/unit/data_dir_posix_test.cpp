// The data directory where only POSIX systems can refuse it: a parent folder without write permission
// (Windows keeps no such bit on folders).
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/data_dir.h"
#include "test_support.h"

namespace kivo::server {
namespace {

TEST(DataDirPosix, UncreatableParentFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  kivo::testing::TempDir tmp{"kivo-datadir"};
  const std::filesystem::path root = tmp.path();
  std::filesystem::permissions(root, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_TRUE(ensure_data_dir(root / "x" / "recordings").has_value());
}

}  // namespace
}  // namespace kivo::server
