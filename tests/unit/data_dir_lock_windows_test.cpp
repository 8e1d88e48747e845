// The data directory's lock on Windows, a named mutex: another process holds it until it ends however it
// ends, and every spelling of the directory's name (another case, a trailing ".") is the same lock.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <thread>

#include "platform/data_dir_lock.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/utf8_path.h"
#include "test_support.h"

namespace kivo::platform {
namespace {

constexpr char kHoldDir[] = "KIVO_TEST_HOLD_LOCK";
constexpr char kHeldMark[] = "KIVO_TEST_HOLD_MARK";

// Not a test of its own: the other process of the test below, started as this program with a filter. It
// takes the lock of the directory it is given, says so by making a file, and waits to be killed.
TEST(DataDirLockWindows, HolderProcess) {
  const std::optional<std::string> dir = env::get(kHoldDir);
  const std::optional<std::string> mark = env::get(kHeldMark);
  if (!dir || !mark) GTEST_SKIP() << "run by AnotherProcessHoldsTheLockUntilItIsKilled";
  const LockAttempt held = lock_directory(utf8_path(*dir));
  if (held.lock) kivo::testing::write_file(utf8_path(*mark), "held");
  Sleep(INFINITE);
}

TEST(DataDirLockWindows, AnotherProcessHoldsTheLockUntilItIsKilled) {
  kivo::testing::TempDir tmp("kivo-lock");
  const std::filesystem::path dir = tmp.path() / utf8_path("기록");
  std::filesystem::create_directory(dir);
  const std::filesystem::path mark = tmp.path() / "held";
  const auto text = [](const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  };
  env::set(kHoldDir, text(dir));
  env::set(kHeldMark, text(mark));
  // The other process runs the one case named, whichever shard of the cases this run is.
  const std::optional<std::string> shards = env::get("GTEST_TOTAL_SHARDS");
  const std::optional<std::string> shard = env::get("GTEST_SHARD_INDEX");
  env::unset("GTEST_TOTAL_SHARDS");
  env::unset("GTEST_SHARD_INDEX");
  std::wstring command =
      L"\"" + executable_path().wstring() + L"\" --gtest_filter=DataDirLockWindows.HolderProcess";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  env::unset(kHoldDir);
  env::unset(kHeldMark);
  if (shards) env::set("GTEST_TOTAL_SHARDS", *shards);
  if (shard) env::set("GTEST_SHARD_INDEX", *shard);
  ASSERT_TRUE(started) << GetLastError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(mark) && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the other process did not take the lock";

  const LockAttempt while_held = lock_directory(dir);
  EXPECT_FALSE(while_held.lock);
  EXPECT_TRUE(while_held.in_use);
  EXPECT_TRUE(while_held.error.empty()) << while_held.error;

  TerminateProcess(child.hProcess, 9);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_TRUE(lock_directory(dir).lock) << "a killed holder left its lock";
}

TEST(DataDirLockWindows, EverySpellingOfTheDirectoryIsOneLock) {
  kivo::testing::TempDir tmp("kivo-lock");
  const std::filesystem::path dir = tmp.path() / utf8_path("진료 기록");
  std::filesystem::create_directory(dir);
  LockAttempt held = lock_directory(dir);
  ASSERT_TRUE(held.lock) << held.error;
  std::wstring upper = dir.wstring();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  for (const std::filesystem::path& other :
       {std::filesystem::path(upper), dir / ".", dir / ".." / dir.filename()}) {
    SCOPED_TRACE(other.string());
    const LockAttempt again = lock_directory(other);
    EXPECT_FALSE(again.lock);
    EXPECT_TRUE(again.in_use) << again.error;
  }
}

}  // namespace
}  // namespace kivo::platform
