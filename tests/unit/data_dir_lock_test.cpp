// One server per data directory: the lock on the directory and its release, however the holder ends.
#include "platform/data_dir_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

TEST(DirectoryLock, AKilledHolderLeavesNoStaleLock) {
  kivo::testing::TempDir dir("kivo-lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockAttempt held = lock_directory(dir.path());
    char byte = held.lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const LockAttempt while_held = lock_directory(dir.path());
  EXPECT_TRUE(while_held.in_use);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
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
