// One server per data directory: the lock on the directory and its release, however the holder ends.
#include "platform/data_dir_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace kivo::platform {
namespace {

TEST(DirectoryLock, HeldOnceAtATimeWithTheHolderNamedAndFreedWithIt) {
  kivo::testing::TempDir dir("kivo-lock");
  LockAttempt first = lock_directory(dir.path());
  ASSERT_TRUE(first.lock) << first.error;

  const LockAttempt second = lock_directory(dir.path());
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.in_use);
  EXPECT_TRUE(second.error.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "taking the lock writes nothing in the directory";

  first.lock.reset();
  EXPECT_TRUE(lock_directory(dir.path()).lock);
}

TEST(DirectoryLock, AMissingDirectoryIsAnErrorNotAHolder) {
  const LockAttempt missing = lock_directory("/nonexistent/kivo-lock-test");
  EXPECT_FALSE(missing.lock);
  EXPECT_FALSE(missing.in_use);
  EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace kivo::platform
