#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto_utils/fernet.h"
#include "crypto_utils/installation_key.h"
#include "installation_key_fixture.h"
#include "platform/environment.h"
#include "test_support.h"

namespace kivo::crypto {
namespace {

using kivo::testing::read_file;
using kivo::testing::write_file;

TEST_F(InstallationKeyTest, FirstStartCreatesOwnerOnlyKeyFileSilently) {
  const std::string key = load();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  expect_stored(key);
  EXPECT_EQ(log_, "");
  expect_kept(key);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  // The next start finds it again, and keeps no second copy.
  EXPECT_EQ(load(), key);
  EXPECT_EQ(log_, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(InstallationKeyTest, StoredKeyWithSurroundingWhiteSpaceIsUsedAndLeftAlone) {
  for (const char* around : {"", "\n", "\r\n", " \t\v\f\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(around));
    const std::string content = std::string(around) + kStoredKey + around;
    write_file(key_file_, content);
    EXPECT_EQ(load(), kStoredKey);
    EXPECT_EQ(log_, "");
    EXPECT_EQ(read_file(key_file_), content);
    EXPECT_TRUE(set_aside_files().empty());
  }
}

TEST_F(InstallationKeyTest, InvalidKeyFileIsSetAsideAndReplaced) {
  const std::string good = kStoredKey;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"white space only", " \n"},
      {"43 characters", good.substr(0, 43)},
      {"45 characters", good + "A"},
      {"44 characters, 33 bytes", std::string(44, 'A')},
      {"44 characters, 31 bytes", std::string(42, 'A') + "=="},
      {"standard alphabet", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="},
      {"inner white space", good.substr(0, 20) + " " + good.substr(21)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    for (const auto& old : set_aside_files()) fs::remove(old);
    fs::remove(key_file_);
    write_file(key_file_, content);

    const auto before = std::time(nullptr);
    const std::string key = load();
    const auto after = std::time(nullptr);

    expect_stored(key);
    const auto moved = set_aside_files();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_file(moved[0]), content) << "the old file is kept as it was";
    const long long stamp = std::stoll(moved[0].filename().string().substr(sizeof "kivo.key.corrupted." - 1));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(moved[0].filename().string(), "kivo.key.corrupted." + std::to_string(stamp));
    EXPECT_EQ(log_,
              "[crypto] Corrupted key file backed up to " + moved[0].string() + "; regenerating new key\n");
  }
}

// A key file that cannot be read may still hold the key of every stored record: it must survive.
TEST_F(InstallationKeyTest, UnreadableKeyFileIsNeverReplaced) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inside") << "keep";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_unreadable_file_kept(c.make);
  }
}

// An existing set-aside copy is never replaced; the invalid file then stays where it is.
TEST_F(InstallationKeyTest, KeyFileThatCannotBeSetAsideIsKept) {
  write_file(key_file_, "not a key");
  // Occupy every name the loader could choose while this test runs.
  const auto now = std::time(nullptr);
  for (auto t = now - 1; t <= now + 120; ++t) {
    fs::path taken = dir_ / ("kivo.key.corrupted." + std::to_string(t));
    write_file(taken, "older key");
  }

  const std::string key = load();

  EXPECT_TRUE(_is_valid_fernet_key(key));
  EXPECT_EQ(read_file(key_file_), "not a key");
  for (const auto& p : set_aside_files()) EXPECT_EQ(read_file(p), "older key") << p;
  EXPECT_TRUE(log_.starts_with("[crypto] Failed to back up corrupted key: ")) << log_;
  const fs::path kept = expect_kept(key);
  EXPECT_NE(log_.find("\n[crypto] The existing key file " + key_file_.string() +
                      " could not be set aside and was left as it is; the new key is kept in " +
                      kept.string() + "\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2) << log_;
}

// A key that could be stored nowhere would take what the run saves with it when the run ends: the start
// stops instead.
TEST_F(InstallationKeyTest, KeyThatCannotBeStoredStopsTheStart) {
  const fs::path absent = dir_ / "absent";
  log_ = kivo::testing::captured_stdout([&] { EXPECT_THROW(load_key_ring(absent), CryptoError); });
  EXPECT_TRUE(log_.starts_with("[crypto] Failed to persist new key: ")) << log_;
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
  EXPECT_FALSE(fs::exists(absent));
}

// Records under key 1; kivo.key lost; a start makes key 2 and saves under it; key 1 put back: every start
// has both keys, the one in kivo.key first, and no start keeps a key twice.
TEST_F(InstallationKeyTest, NoKeyIsLostWhenTheKeyFileIsLostAndPutBack) {
  write_file(key_file_, kStoredKey);  // from an installation that kept no copies
  LoadedKeys first;
  log_ = kivo::testing::captured_stdout([&] { first = load_key_ring(dir_); });
  EXPECT_EQ(first.ring.keys(), std::vector<std::string>{kStoredKey});
  EXPECT_FALSE(first.made_new);
  EXPECT_EQ(first.kept_as, expect_kept(kStoredKey));
  EXPECT_EQ(log_, "");

  fs::remove(key_file_);
  LoadedKeys second;
  log_ = kivo::testing::captured_stdout([&] { second = load_key_ring(dir_); });
  EXPECT_TRUE(second.made_new);
  const std::string key2 = second.ring.current();
  expect_stored(key2);
  EXPECT_EQ(second.kept_as, expect_kept(key2));
  EXPECT_EQ(second.ring.keys(), (std::vector<std::string>{key2, kStoredKey}));
  EXPECT_EQ(log_, "");

  fs::remove(key_file_);
  write_file(key_file_, std::string(kStoredKey) + "\n");
  LoadedKeys third;
  log_ = kivo::testing::captured_stdout([&] { third = load_key_ring(dir_); });
  EXPECT_FALSE(third.made_new);
  EXPECT_TRUE(third.kept_as.empty());
  EXPECT_EQ(third.ring.keys(), (std::vector<std::string>{kStoredKey, key2}));
  EXPECT_EQ(kept_files().size(), 2u);
  EXPECT_EQ(inspect_key_ring(dir_).keys(), third.ring.keys());
}

class SecretEnv {
 public:
  SecretEnv() { saved_ = env::get(kName); }
  ~SecretEnv() {
    if (saved_) {
      env::set(kName, *saved_);
    } else {
      env::unset(kName);
    }
  }
  static constexpr char kName[] = "KIVO_ENCRYPTION_SECRET";

 private:
  std::optional<std::string> saved_;
};

TEST(GenerateKeyTest, WithAndWithoutSecretKeysAreValidAndDistinct) {
  SecretEnv restore;
  env::set(SecretEnv::kName, "clinic secret 비밀");
  const std::string a = generate_key();
  const std::string b = generate_key();
  env::unset(SecretEnv::kName);
  const std::string c = generate_key();
  const std::string d = generate_key();
  for (const auto& k : {a, b, c, d}) {
    EXPECT_TRUE(_is_valid_fernet_key(k)) << k;
    EXPECT_EQ(k.back(), '=');
    EXPECT_EQ(decrypt_data(encrypt_data("x", k), k), "x");
  }
  // The salt is random, so not even the same secret gives the same key twice.
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace kivo::crypto
