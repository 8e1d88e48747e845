// The user's profile folder on Windows, from USERPROFILE or else from the system, and the packaged data
// directory the server makes of it, for a user whose name is in Korean.
#include "platform/home_directory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.h"
#include "server/data_dir.h"
#include "server/settings.h"

namespace kivo {
namespace {

// Sets or removes a variable for one test, putting the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(env::get(name_)) {
    put(value);
  }
  ~ScopedVariable() { put(saved_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      env::set(name_, *value);
    } else {
      env::unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

TEST(HomeDirectoryWindows, AKoreanUserProfileReachesTheDataDirectoryIntact) {
  const ScopedVariable profile("USERPROFILE", "C:\\Users\\김민지");
  const ScopedVariable appdata("APPDATA", std::nullopt);
  const std::filesystem::path home = home_directory();
  EXPECT_EQ(home.wstring(), L"C:\\Users\\김민지");
  EXPECT_EQ(server::packaged_data_dir(OperatingSystem::kWindows, home, server::process_env).wstring(),
            L"C:\\Users\\김민지\\AppData\\Roaming\\KIVO\\recordings");
}

TEST(HomeDirectoryWindows, AKoreanAppDataIsTakenAsItIs) {
  const ScopedVariable appdata("APPDATA", "D:\\프로필\\Roaming");
  EXPECT_EQ(
      server::packaged_data_dir(OperatingSystem::kWindows, home_directory(), server::process_env).wstring(),
      L"D:\\프로필\\Roaming\\KIVO\\recordings");
}

TEST(HomeDirectoryWindows, WithoutUserProfileTheSystemsProfileFolderIsUsed) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "not set");
    const ScopedVariable profile("USERPROFILE", value);
    const std::filesystem::path home = home_directory();
    EXPECT_TRUE(home.is_absolute()) << home;
    EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
  }
}

}  // namespace
}  // namespace kivo
