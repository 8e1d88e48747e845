#include "server/data_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "test_support.h"

namespace kivo::server {
namespace {

using kivo::testing::env_of;

struct DirCase {
  const char* what;
  OperatingSystem os;
  std::map<std::string, std::string> env;
  std::filesystem::path expected;
};

TEST(DataDir, PackagedBaseBySystem) {
  const std::filesystem::path home = "/home/dr";
  const DirCase cases[] = {
      {"windows with APPDATA", OperatingSystem::kWindows, {{"APPDATA", "/roam"}}, "/roam/KIVO/recordings"},
      {"windows with APPDATA empty",
       OperatingSystem::kWindows,
       {{"APPDATA", ""}},
       home / "AppData" / "Roaming" / "KIVO" / "recordings"},
      {"windows without APPDATA",
       OperatingSystem::kWindows,
       {},
       home / "AppData" / "Roaming" / "KIVO" / "recordings"},
      {"windows ignores XDG_CONFIG_HOME",
       OperatingSystem::kWindows,
       {{"XDG_CONFIG_HOME", "/xdg"}},
       home / "AppData" / "Roaming" / "KIVO" / "recordings"},
      {"macos",
       OperatingSystem::kMacOS,
       {{"XDG_CONFIG_HOME", "/xdg"}, {"APPDATA", "/roam"}},
       home / "Library" / "Application Support" / "KIVO" / "recordings"},
      {"other with XDG_CONFIG_HOME",
       OperatingSystem::kOther,
       {{"XDG_CONFIG_HOME", "/xdg"}},
       "/xdg/KIVO/recordings"},
      {"other with XDG_CONFIG_HOME empty",
       OperatingSystem::kOther,
       {{"XDG_CONFIG_HOME", ""}},
       home / ".config" / "KIVO" / "recordings"},
      {"other without XDG_CONFIG_HOME",
       OperatingSystem::kOther,
       {{"APPDATA", "/roam"}},
       home / ".config" / "KIVO" / "recordings"},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(packaged_data_dir(c.os, home, env_of(c.env)), c.expected);
  }
}

TEST(DataDir, ChoiceByBuildAndOverride) {
  BuildLayout dev;
  dev.source_dir = "/src/kivo";
  BuildLayout packaged;
  packaged.packaged = true;
  const auto env = env_of({{"XDG_CONFIG_HOME", "/xdg"}});
  const auto os = OperatingSystem::kOther;

  EXPECT_EQ(choose_data_dir(dev, std::nullopt, os, "/home/dr", env), "/src/kivo/recordings");
  EXPECT_EQ(choose_data_dir(packaged, std::nullopt, os, "/home/dr", env), "/xdg/KIVO/recordings");
  // A full path is kept as it is (on Windows, one without a drive is on the working directory's).
  EXPECT_EQ(choose_data_dir(dev, std::filesystem::path("/data/x"), os, "/home/dr", env),
            std::filesystem::absolute("/data/x"));
  // A relative override is pinned to the working directory, so stored paths stay full paths.
  EXPECT_EQ(choose_data_dir(packaged, std::filesystem::path("rel/d"), os, "/home/dr", env),
            std::filesystem::current_path() / "rel" / "d");
}

class DataDirOnDisk : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-datadir"};
  std::filesystem::path root_ = tmp_.path();
};

TEST_F(DataDirOnDisk, CreatesEveryMissingParent) {
  auto dir = root_ / "a" / "b" / "recordings";
  EXPECT_EQ(ensure_data_dir(dir), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(DataDirOnDisk, ExistingDirectoryIsUsedAsFound) {
  auto dir = root_ / "recordings";
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "keep.txt") << "x";
  EXPECT_EQ(ensure_data_dir(dir), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
}

TEST_F(DataDirOnDisk, FileInThePlaceFailsAndIsLeftAlone) {
  auto file = root_ / "recordings";
  std::ofstream(file) << "not a dir";
  auto error = ensure_data_dir(file);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(kivo::testing::read_file(file), "not a dir");

  EXPECT_TRUE(ensure_data_dir(file / "below").has_value());
}

}  // namespace
}  // namespace kivo::server
