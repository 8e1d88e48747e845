#include "server/build_layout.h"

#include <gtest/gtest.h>

#include <set>

namespace kivo::server {
namespace {

TEST(BuildLayout, ToldFromWhereTheExecutableLies) {
  const std::set<std::filesystem::path> installed = {"/opt/kivo/share/kivo-corvana/bridge.html"};
  auto is_file = [&](const std::filesystem::path& p) { return installed.count(p) > 0; };

  const BuildLayout packaged = detect_layout("/opt/kivo/bin", "/src/kivo", is_file);
  EXPECT_TRUE(packaged.packaged);
  EXPECT_EQ(packaged.resource_dir, "/opt/kivo/share/kivo-corvana");
  EXPECT_EQ(packaged.executable_dir, "/opt/kivo/bin");
  EXPECT_EQ(packaged.settings_file, "/opt/kivo/etc/kivo-corvana/kivo-server.env");

  // A build tree has its resources beside the binary and no installed resource directory.
  const BuildLayout dev = detect_layout("/src/kivo/build/release", "/src/kivo", is_file);
  EXPECT_FALSE(dev.packaged);
  EXPECT_EQ(dev.source_dir, "/src/kivo");
  EXPECT_EQ(dev.resource_dir, "/src/kivo/build/release/resources");

  // An executable whose directory the system does not report is a development run.
  EXPECT_FALSE(detect_layout("", "/src/kivo", [](const std::filesystem::path&) { return true; }).packaged);
}

// The settings file lies where the system keeps configuration for the prefix, so a .deb's is a conffile.
TEST(BuildLayout, SettingsFileOfAnInstallation) {
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {"/usr/bin", "/etc/kivo-corvana/kivo-server.env"},
      {"/usr/local/bin", "/usr/local/etc/kivo-corvana/kivo-server.env"},
      {"/opt/kivo/bin", "/opt/kivo/etc/kivo-corvana/kivo-server.env"},
      {"/opt/kivo/usr/bin", "/opt/kivo/etc/kivo-corvana/kivo-server.env"},
      {"/home/u/kivo-corvana-server-0.1.0-Linux/bin",
       "/home/u/kivo-corvana-server-0.1.0-Linux/etc/kivo-corvana/kivo-server.env"},
  };
  for (const auto& [bin, settings] : cases) EXPECT_EQ(installed_settings_file(bin), settings) << bin;
}

}  // namespace
}  // namespace kivo::server
