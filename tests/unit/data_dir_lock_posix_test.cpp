// The lock held by another process that is killed: the system lets go of it (a forked child holds it here).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/data_dir_lock.h"
#include "test_support.h"

namespace kivo::platform {
namespace {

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

}  // namespace
}  // namespace kivo::platform
