// The running program's own file, from the module's name: what the packaged layout (the settings file and
// the resources beside kivo-server.exe) is found from.
#include "platform/executable_path.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(ExecutablePathWindows, IsThisProgramsFullPath) {
  const std::filesystem::path self = executable_path();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_TRUE(std::filesystem::is_regular_file(self)) << self;
  EXPECT_EQ(self.filename(), "kivo-unit-tests.exe");
  EXPECT_TRUE(std::filesystem::exists(self.parent_path() / "kivo-server.exe")) << self;
}

}  // namespace
}  // namespace kivo
