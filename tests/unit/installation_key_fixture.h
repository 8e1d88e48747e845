// The installation key's loader run in a fresh directory, with its log lines and the files it keeps; for
// the key's tests on every system and those that need a POSIX one. For the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_utils/fernet.h"
#include "crypto_utils/installation_key.h"
#include "file_access.h"
#include "test_support.h"

namespace kivo::crypto {

namespace fs = std::filesystem;

inline constexpr char kStoredKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

class InstallationKeyTest : public ::testing::Test {
 protected:
  // Runs the loader and returns its key; the log lines it wrote go to `log_`.
  std::string load(const fs::path& dir) {
    std::string key;
    log_ = kivo::testing::captured_stdout([&] { key = load_or_create_key(dir); });
    return key;
  }
  std::string load() { return load(dir_); }

  std::vector<fs::path> files_named(std::string_view prefix) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::vector<fs::path> set_aside_files() const { return files_named("kivo.key.corrupted."); }
  std::vector<fs::path> kept_files() const { return files_named("kivo.key.kept."); }

  // The one kept copy of `key`, owner-only; its path.
  fs::path expect_kept(const std::string& key) {
    std::vector<fs::path> holding;
    for (const fs::path& p : kept_files()) {
      if (fs::is_regular_file(fs::symlink_status(p)) && kivo::testing::read_file(p) == key)
        holding.push_back(p);
    }
    EXPECT_EQ(holding.size(), 1u) << "copies of the key";
    if (holding.empty()) return {};
    EXPECT_TRUE(kivo::testing::is_owner_only(holding[0]));
    return holding[0];
  }

  // A key file made by `make` that cannot be read is left as it is; the run's new key is kept beside it,
  // so what this run saves reads back at the next start.
  void expect_unreadable_file_kept(void (*make)(const fs::path&)) {
    fs::remove_all(key_file_);
    make(key_file_);
    const auto status_before = fs::symlink_status(key_file_).type();

    const std::string key = load();

    EXPECT_TRUE(_is_valid_fernet_key(key));
    EXPECT_EQ(fs::symlink_status(key_file_).type(), status_before);
    if (fs::is_directory(key_file_)) {
      EXPECT_EQ(kivo::testing::read_file(key_file_ / "inside"), "keep");
    }
    EXPECT_TRUE(set_aside_files().empty());
    const fs::path kept = expect_kept(key);
    EXPECT_TRUE(log_.starts_with("[crypto] Failed to read key file (")) << log_;
    EXPECT_NE(log_.find("); regenerating new key\n[crypto] The existing key file "), std::string::npos)
        << log_;
    EXPECT_NE(log_.find("the new key is kept in " + kept.string() + "\n"), std::string::npos) << log_;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2) << log_;
    for (const fs::path& p : kept_files()) fs::remove(p);
  }

  void expect_stored(const std::string& key) {
    EXPECT_TRUE(_is_valid_fernet_key(key));
    EXPECT_EQ(kivo::testing::read_file(key_file_), key) << "stored exactly, without a line end";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file_)));
    EXPECT_TRUE(kivo::testing::is_owner_only(key_file_));
  }

  kivo::testing::TempDir tmp_{"kivo-key"};
  fs::path dir_ = tmp_.path();
  fs::path key_file_ = dir_ / "kivo.key";
  std::string log_;
};

}  // namespace kivo::crypto
