// The installation key beside what only POSIX systems have in a key file's place: a FIFO (opening it
// would wait for a writer), a file its owner may not read, a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "installation_key_fixture.h"
#include "test_support.h"

namespace kivo::crypto {
namespace {

using kivo::testing::read_file;
using kivo::testing::write_file;

// A key file that cannot be read may still hold the key of every stored record: it must survive.
TEST_F(InstallationKeyTest, UnreadableKeyFileOfPosixKindsIsNeverReplaced) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    bool needs_non_root;
  };
  const Case cases[] = {
      // Opening a FIFO for reading would wait for a writer; start-up must not hang on one.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"no read permission",
       [](const fs::path& p) {
         std::ofstream(p) << kStoredKey;
         fs::permissions(p, fs::perms::none);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads it anyway
    expect_unreadable_file_kept(c.make);
  }
}

TEST_F(InstallationKeyTest, NewKeyIsNotWrittenThroughADanglingLink) {
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, key_file_);
  const std::string key = load();
  EXPECT_TRUE(_is_valid_fernet_key(key));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(key_file_));
  EXPECT_TRUE(log_.starts_with("[crypto] Failed to persist new key: ")) << log_;
  expect_kept(key);
}

// Every kivo.key.* file is part of the ring when it holds a key, also beside other text; one that holds
// none, cannot be read or is no regular file is passed over, without waiting on it and without a change.
TEST_F(InstallationKeyTest, OtherKeyFilesJoinTheRing) {
  constexpr char kOther[] = "QhumsgQPTCZXXLntfc-X_dJbToDOHHlDv9t4T70RgIs=";
  constexpr char kThird[] = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";
  write_file(key_file_, kStoredKey);
  write_file(dir_ / "kivo.key.corrupted.1700000000", std::string("\xEF\xBB\xBF") + kOther + "\n");
  write_file(dir_ / "kivo.key.corrupted.1700000001", std::string("old key: ") + kThird + " (2025)\n");
  write_file(dir_ / "kivo.key.kept.1700000002", "not a key");
  write_file(dir_ / "kivo.key.kept.1700000003", std::string(100000, 'A'));
  ASSERT_EQ(::mkfifo((dir_ / "kivo.key.kept.1700000004").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "kivo.key.corrupted.1700000000", dir_ / "kivo.key.kept.1700000005");
  write_file(dir_ / "kivo.keys", kThird);  // no key file's name
  fs::create_directory(dir_ / "kivo.key.restored");

  const KeyRing inspected = inspect_key_ring(dir_);
  EXPECT_EQ(inspected.current(), kStoredKey);
  EXPECT_EQ(inspected.keys().size(), 3u);
  EXPECT_EQ(kept_files().size(), 4u) << "inspecting changes nothing";

  fs::remove(key_file_);
  const KeyRing without_key_file = inspect_key_ring(dir_);
  EXPECT_EQ(std::set<std::string>(without_key_file.keys().begin(), without_key_file.keys().end()),
            (std::set<std::string>{kOther, kThird}));
  write_file(key_file_, kStoredKey);

  const LoadedKeys loaded = [&] {
    LoadedKeys out;
    log_ = kivo::testing::captured_stdout([&] { out = load_key_ring(dir_); });
    return out;
  }();
  EXPECT_EQ(loaded.ring.current(), kStoredKey);
  EXPECT_EQ(std::set<std::string>(loaded.ring.keys().begin(), loaded.ring.keys().end()),
            (std::set<std::string>{kStoredKey, kOther, kThird}));
  expect_kept(kStoredKey);
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace kivo::crypto
