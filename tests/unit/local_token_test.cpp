#include "server/local_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "file_access.h"
#include "test_support.h"

namespace kivo::server {
namespace {

using kivo::testing::read_file;

class LocalToken : public ::testing::Test {
 protected:
  kivo::testing::TempDir tmp_{"kivo-token"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(LocalToken, IsThirtyTwoLowerHexAndFreshEachTime) {
  std::string a = make_local_token();
  std::string b = make_local_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST_F(LocalToken, FileHoldsExactlyTheTokenOwnerOnly) {
  auto file = local_token_path(dir_);
  EXPECT_EQ(file, dir_ / ".local_token");
  EXPECT_EQ(write_local_token(file, "0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_EQ(read_file(file), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(kivo::testing::is_owner_only(file));
}

TEST_F(LocalToken, ReplacesAnExistingFileAndItsWiderMode) {
  auto file = local_token_path(dir_);
  std::ofstream(file) << "an older, longer token that must disappear\n";
  kivo::testing::open_to_others(file);
  EXPECT_EQ(write_local_token(file, "ffffffffffffffffffffffffffffffff"), std::nullopt);
  EXPECT_EQ(read_file(file), "ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(kivo::testing::is_owner_only(file));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(LocalToken, FailureGivesTheSystemTextAndLeavesNothingBehind) {
  EXPECT_EQ(write_local_token(dir_ / "missing" / ".local_token", "x"), std::string(std::strerror(ENOENT)));

  // The token path taken by a non-empty directory: the rename fails, the temporary file is removed.
  std::filesystem::create_directories(dir_ / ".local_token" / "inside");
  auto error = write_local_token(local_token_path(dir_), "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
}  // namespace kivo::server
