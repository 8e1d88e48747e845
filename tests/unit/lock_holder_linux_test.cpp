// The holder of a flock lock, as /proc/locks names it, for the message of a refused start.
#include "platform/lock_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "test_support.h"

namespace kivo::platform {
namespace {

TEST(LockHolder, NamesTheProcessHoldingTheLockAndNoneWithoutOne) {
  kivo::testing::TempDir dir("kivo-holder");
  kivo::testing::TempDir other("kivo-holder");
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int asking = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int unlocked = ::open(other.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_GE(asking, 0);
  ASSERT_GE(unlocked, 0);
  EXPECT_EQ(flock_holder(asking), std::nullopt);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(flock_holder(asking), static_cast<long>(::getpid()));
  EXPECT_EQ(flock_holder(unlocked), std::nullopt);
  ::close(held);
  EXPECT_EQ(flock_holder(asking), std::nullopt);
  ::close(asking);
  ::close(unlocked);
}

}  // namespace
}  // namespace kivo::platform
