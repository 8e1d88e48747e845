// Compatibility with python3-cryptography's Fernet, both ways, over temp files: the peer runs as a host
// program (tests/support/fernet_peer.py), which only a POSIX build can start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto_utils/fernet.h"
#include "fernet_test_data.h"
#include "test_support.h"

namespace kivo::crypto {
namespace {

namespace fs = std::filesystem;

// The clock tokens are stamped with. std::time() may read a coarser clock that lags it across a second.
long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Compatibility with python3-cryptography, both ways, over temp files.
class FernetPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    int rc = run("check", &out);
    ASSERT_EQ(rc, 0) << "python3-cryptography is not usable from /usr/bin/python3 (exit " << rc
                     << "): run scripts/deps.sh --test";
  }

  int run(const std::string& args, std::string* out) {
    const std::string cmd =
        "/usr/bin/python3 '" KIVO_SOURCE_DIR "/tests/support/fernet_peer.py' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    out->clear();
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string file(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& content) {
    kivo::testing::write_file(dir_ / name, content);
  }
  std::string read(const char* name) { return kivo::testing::read_file(dir_ / name); }

  kivo::testing::TempDir tmp_{"kivo-fernet"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FernetPeerTest, OurTokensDecryptThere) {
  const std::string key = generate_key();
  for (std::size_t size : {0, 1, 16, 17, 100000}) {
    SCOPED_TRACE(size);
    const std::string data = bytes_of_size(size);
    const auto before = unix_seconds();
    write("token", encrypt_data(data, key));
    const auto after = unix_seconds();
    std::string out;
    ASSERT_EQ(run("decrypt " + key + " " + file("token") + " " + file("plain"), &out), 0) << out;
    EXPECT_EQ(read("plain"), data);
    const long long stamp = std::atoll(out.c_str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST_F(FernetPeerTest, StreamedTokensDecryptThere) {
  const std::string key = generate_key();
  for (std::size_t size : {0, 17, (1 << 20) + 5}) {
    SCOPED_TRACE(size);
    const std::string data = bytes_of_size(size);
    write("token", streamed(data, 1000, key).first);
    std::string out;
    ASSERT_EQ(run("decrypt " + key + " " + file("token") + " " + file("plain"), &out), 0) << out;
    EXPECT_EQ(read("plain"), data);
  }
}

TEST_F(FernetPeerTest, TheirTokensDecryptHere) {
  std::string key;
  ASSERT_EQ(run("generate", &key), 0) << key;
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  ASSERT_TRUE(_is_valid_fernet_key(key)) << key;
  for (std::size_t size : {0, 1, 16, 17, 100000}) {
    SCOPED_TRACE(size);
    const std::string data = bytes_of_size(size);
    write("plain", data);
    std::string out;
    ASSERT_EQ(run("encrypt " + key + " " + file("plain") + " " + file("token"), &out), 0) << out;
    EXPECT_EQ(decrypt_binary(read("token"), key), data);
  }
}

}  // namespace
}  // namespace kivo::crypto
