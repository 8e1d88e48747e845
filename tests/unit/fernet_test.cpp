#include "crypto_utils/fernet.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "test_support.h"

namespace kivo::crypto {
namespace {

// The clock tokens are stamped with. std::time() may read a coarser clock that lags it across a second.
long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace fs = std::filesystem;

// The published test vector of the Fernet format: made in 1985, it also shows that age is no limit.
constexpr char kVectorKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr char kVectorToken[] =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr char kOtherKey[] = "aGVsbG8gd29ybGQsIHRoaXMgaXMgYSAzMiBieXRlIGs=";

std::string bytes_of_size(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x12345678u ^ static_cast<std::uint32_t>(n);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string decoded(const std::string& token) {
  auto raw = base64::decode_url(token);
  EXPECT_TRUE(raw.has_value());
  return raw.value_or("");
}

// A token with a correct HMAC around arbitrary fields, to reach the checks that follow the HMAC.
std::string signed_token(unsigned char version, const std::string& ciphertext, const std::string& key) {
  std::string raw = decoded(key);
  std::string body(1, static_cast<char>(version));
  body += std::string(8, '\0') + std::string(16, '\x01') + ciphertext;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw.data(), 16, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
       &len);
  return base64::encode_url(body + std::string(reinterpret_cast<char*>(mac), len));
}

// AES-128-CBC without padding, under the key's encryption half and the IV that signed_token uses.
std::string raw_cbc(const std::string& blocks, const std::string& key) {
  std::string raw = decoded(key);
  std::string iv(16, '\x01');
  std::string out(blocks.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(raw.data() + 16),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A token served from memory in the pieces the reader asks for, counting what it hands out.
class CountingSource final : public TokenSource {
 public:
  explicit CountingSource(std::string_view token) : token_(token) {}
  std::size_t size() const override { return token_.size(); }
  void read_at(std::size_t offset, char* out, std::size_t n) const override {
    if (offset + n > token_.size()) throw std::out_of_range("read past the token");
    token_.copy(out, n, offset);
    served += n;
  }
  mutable std::size_t served = 0;

 private:
  std::string_view token_;
};

std::string decrypt_verified(std::string_view token, std::string_view key) {
  return decrypt_binary_verified(CountingSource(token), key);
}

void expect_token_rejected(const std::string& token, const std::string& key = kVectorKey) {
  for (auto op : {decrypt_binary, decrypt_data, decrypt_verified}) {
    try {
      op(token, key);
      ADD_FAILURE() << "accepted: " << token;
    } catch (const CryptoError& e) {
      // Key faults are told apart from token faults by these words, so a token fault must not carry them.
      EXPECT_EQ(std::string(e.what()).find("Fernet key"), std::string::npos) << e.what();
    }
  }
}

TEST(FernetTest, DecryptsPublishedVector) {
  EXPECT_EQ(decrypt_data(kVectorToken, kVectorKey), "hello");
  EXPECT_EQ(decrypt_binary(kVectorToken, kVectorKey), "hello");
}

class FernetRoundTrip : public ::testing::TestWithParam<std::size_t> {};

// Sizes around cipher blocks and around the pieces in which large data is streamed.
INSTANTIATE_TEST_SUITE_P(Sizes, FernetRoundTrip,
                         ::testing::Values(0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 49151, 49152, 49153, 98303,
                                           98304, 98305, 1 << 20, (1 << 20) + 7));

TEST_P(FernetRoundTrip, BytesComeBack) {
  const std::string data = bytes_of_size(GetParam());
  const std::string token = encrypt_data(data, kVectorKey);
  const std::size_t raw_size = 25 + (data.size() / 16 + 1) * 16 + 32;
  EXPECT_EQ(token.size(), (raw_size + 2) / 3 * 4);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  const std::string raw = decoded(token);
  EXPECT_EQ(raw[0], '\x80');
  // The streamed encoding is exactly what the plain codec makes of the same bytes.
  EXPECT_TRUE(base64::encode_url(raw) == token);
  EXPECT_EQ(decrypt_binary(token, kVectorKey), data);
  EXPECT_EQ(decrypt_verified(token, kVectorKey), data);
}

// A playback reads its recording in the pieces its answer is sent in, whatever their size.
TEST_P(FernetRoundTrip, PlaintextReaderHandsOutThePlaintextInAnyPieces) {
  const std::string data = bytes_of_size(GetParam());
  const auto token = std::make_shared<const std::string>(encrypt_data(data, kVectorKey));
  for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{262144}}) {
    PlaintextReader reader(std::make_shared<const CountingSource>(*token), kVectorKey);
    EXPECT_EQ(reader.size(), data.size());
    std::string got;
    std::string buffer(piece, '\0');
    while (const std::size_t n = reader.read(buffer.data(), piece)) got.append(buffer, 0, n);
    EXPECT_TRUE(got == data) << "size " << data.size() << " in pieces of " << piece;
    EXPECT_EQ(reader.read(buffer.data(), piece), 0u);
  }
}

TEST_P(FernetRoundTrip, TextComesBack) {
  std::string text;
  while (text.size() < GetParam()) text += "환자 기록 SOAP note; ";
  const std::string token = encrypt_data(text, kVectorKey);
  EXPECT_EQ(decrypt_data(token, kVectorKey), text);
}

TEST(FernetTest, VerifiedDecryptionReadsATokenThatFailsOnlyOnce) {
  const std::string data = bytes_of_size(600000);
  const std::string token = encrypt_data(data, kVectorKey);
  CountingSource good(token);
  EXPECT_EQ(decrypt_binary_verified(good, kVectorKey), data);
  EXPECT_LE(good.served, 2 * token.size() + 8);

  // A tag that does not match is found in the first reading, before anything is deciphered.
  std::string raw = decoded(token);
  raw.back() = static_cast<char>(raw.back() ^ 1);
  const std::string forged = base64::encode_url(raw);
  CountingSource bad(forged);
  EXPECT_THROW(decrypt_binary_verified(bad, kVectorKey), CryptoError);
  EXPECT_LE(bad.served, forged.size() + 8);
}

TEST(FernetTest, TimestampIsNowInBigEndian) {
  const auto before = static_cast<std::uint64_t>(unix_seconds());
  const std::string raw = decoded(encrypt_data("x", kVectorKey));
  const auto after = static_cast<std::uint64_t>(unix_seconds());
  std::uint64_t t = 0;
  for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>(raw[i]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST(FernetTest, EncryptionsOfTheSameTextDiffer) {
  const std::string a = encrypt_data("same text", kVectorKey);
  const std::string b = encrypt_data("same text", kVectorKey);
  EXPECT_NE(a, b);
  EXPECT_NE(decoded(a).substr(9, 16), decoded(b).substr(9, 16)) << "IV reused";
  EXPECT_EQ(decrypt_data(a, kVectorKey), "same text");
  EXPECT_EQ(decrypt_data(b, kVectorKey), "same text");
}

TEST(FernetTest, EveryAlteredBitFails) {
  const std::string raw = decoded(encrypt_data("consultation transcript, two blocks", kVectorKey));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string altered = raw;
      altered[i] = static_cast<char>(altered[i] ^ (1 << bit));
      SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
      expect_token_rejected(base64::encode_url(altered));
    }
  }
}

// Large tokens are hashed on another thread, slot by slot: an alteration at either end of the ciphertext,
// at the edges of those slots, or in the tag must still be found.
TEST(FernetTest, LargeTokenFailsWhereverAltered) {
  const std::string raw = decoded(encrypt_data(bytes_of_size((3 << 20) + 5), kVectorKey));
  const std::size_t piece = 48 * 1024;
  for (std::size_t at :
       {std::size_t{0}, std::size_t{9}, std::size_t{25}, piece - 1, piece, 7 * piece + 1, 8 * piece,
        9 * piece - 1, raw.size() / 2, raw.size() - 33, raw.size() - 32, raw.size() - 1}) {
    std::string altered = raw;
    altered[at] = static_cast<char>(altered[at] ^ 0x10);
    SCOPED_TRACE("byte " + std::to_string(at));
    expect_token_rejected(base64::encode_url(altered));
  }
  EXPECT_EQ(decrypt_binary(base64::encode_url(raw), kVectorKey), bytes_of_size((3 << 20) + 5));
}

TEST(FernetTest, ForeignCharacterAnywhereFails) {
  const std::string good = encrypt_data(std::string(200, 'a'), kVectorKey);
  const char foreign[] = {'+', '/', '=', '.', '\0', '\x80', '\xff'};
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string altered = good;
    if (altered[i] == '=') continue;
    altered[i] = foreign[i % sizeof foreign];
    SCOPED_TRACE("position " + std::to_string(i));
    expect_token_rejected(altered);
  }
}

TEST(FernetTest, TokenOfAnotherKeyFails) {
  expect_token_rejected(encrypt_data("hello", kOtherKey), kVectorKey);
  expect_token_rejected(kVectorToken, kOtherKey);
}

TEST(FernetTest, MalformedTokensFail) {
  const std::string good = kVectorToken;
  const std::string raw = decoded(good);
  std::string standard_alphabet = good;
  standard_alphabet[good.find('_')] = '/';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one group", "gAAA"},
      {"last character cut", good.substr(0, good.size() - 1)},
      {"last group cut", good.substr(0, good.size() - 4)},
      {"last byte cut", base64::encode_url(raw.substr(0, raw.size() - 1))},
      {"tag cut", base64::encode_url(raw.substr(0, raw.size() - 32))},
      {"header only", base64::encode_url(raw.substr(0, 25))},
      {"line end", good + "\n"},
      {"leading space", " " + good},
      {"padding inside", good.substr(0, 8) + "====" + good.substr(12)},
      {"standard alphabet", standard_alphabet},
      {"wrong version, signed", signed_token(0x81, raw.substr(25, 16), kVectorKey)},
      {"no ciphertext, signed", signed_token(0x80, "", kVectorKey)},
      {"partial block, signed", signed_token(0x80, raw.substr(25, 15), kVectorKey)},
      {"padding byte 0, signed", signed_token(0x80, raw_cbc(std::string(16, '\0'), kVectorKey), kVectorKey)},
      {"padding byte 17, signed",
       signed_token(0x80, raw_cbc(std::string(16, '\x11'), kVectorKey), kVectorKey)},
      {"padding bytes unequal, signed",
       signed_token(0x80, raw_cbc(std::string(14, 'a') + "\x01\x02", kVectorKey), kVectorKey)},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    expect_token_rejected(token);
  }
  // The forging helper itself makes acceptable tokens.
  EXPECT_EQ(decrypt_binary(signed_token(0x80, raw_cbc(std::string(15, 'a') + "\x01", kVectorKey), kVectorKey),
                           kVectorKey),
            std::string(15, 'a'));
}

TEST(FernetTest, UnusableKeyFailsEveryOperationWithFernetKeyText) {
  const std::string good = kVectorKey;
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"empty", ""},
      {"43 characters", good.substr(0, 43)},
      {"45 characters", good + "A"},
      {"44 characters, 33 bytes", std::string(44, 'A')},
      {"44 characters, 31 bytes", std::string(42, 'A') + "=="},
      {"standard alphabet", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="},
      {"line end", good.substr(0, 43) + "\n"},
  };
  for (const auto& [name, bad_key] : keys) {
    SCOPED_TRACE(name);
    const std::string& key =
        bad_key;  // a lambda may not capture a structured binding before C++20 in clang 14
    auto check = [&](auto op, std::string_view input) {
      try {
        op(input, key);
        ADD_FAILURE() << "accepted key";
      } catch (const CryptoError& e) {
        EXPECT_NE(std::string(e.what()).find("Fernet key"), std::string::npos) << e.what();
      }
    };
    check(encrypt_data, "hello");
    check(decrypt_data, kVectorToken);
    check(decrypt_binary, kVectorToken);
    check(decrypt_verified, kVectorToken);
  }
}

// The token of `data` made by a TokenWriter fed in pieces of `split` bytes, and the largest piece its sink
// got.
std::pair<std::string, std::size_t> streamed(const std::string& data, std::size_t split,
                                             const std::string& key) {
  std::string token;
  std::size_t largest = 0;
  TokenWriter writer(key, [&](std::string_view chars) {
    EXPECT_FALSE(chars.empty());
    largest = std::max(largest, chars.size());
    token.append(chars);
  });
  for (std::size_t at = 0; at < data.size(); at += split)
    writer.update(std::string_view(data).substr(at, split));
  writer.finish();
  return {token, largest};
}

TEST(FernetTest, TokenWriterMakesTheTokenPieceByPiece) {
  // The last size passes the point where the HMAC moves to a thread of its own, in the second update()
  // for pieces of 1 MiB, within the first for smaller ones.
  for (std::size_t size : {0, 1, 15, 16, 17, 47, 48 * 1024 - 1, 48 * 1024, 48 * 1024 + 1, 300001, 1572869}) {
    const std::string data = bytes_of_size(size);
    for (std::size_t split : {1, 7, 16, 4096, 65537, 1 << 20}) {
      if (split == 1 && size > 100000) continue;
      if (split < 4096 && size > 1000000) continue;
      SCOPED_TRACE(::testing::Message() << size << " bytes in pieces of " << split);
      const auto [token, largest] = streamed(data, split, kVectorKey);
      EXPECT_EQ(token.size(), TokenWriter::token_size(size));
      EXPECT_LE(largest, std::size_t{64 * 1024});
      EXPECT_EQ(decrypt_binary(token, kVectorKey), data);
      EXPECT_EQ(token.substr(0, 2), "gA");
    }
  }
  // Into a buffer of the token's size, as encrypt_data does.
  const std::string data = bytes_of_size(1000);
  std::string token(TokenWriter::token_size(data.size()), '?');
  TokenWriter writer(kVectorKey, token.data());
  writer.update(data);
  writer.finish();
  EXPECT_EQ(decrypt_binary(token, kVectorKey), data);
}

TEST(FernetTest, TokenWriterPassesItsSinksFailureOn) {
  std::size_t calls = 0;
  auto failing = [&](std::string_view) {
    if (++calls == 3) throw std::runtime_error("disk full");
  };
  TokenWriter writer(kVectorKey, failing);
  EXPECT_THROW(writer.update(bytes_of_size(1 << 20)), std::runtime_error);
  EXPECT_EQ(calls, 3u);
  EXPECT_THROW(TokenWriter("not a key", [](std::string_view) { ADD_FAILURE() << "written"; }), CryptoError);
}

TEST(FernetTest, NonUtf8PlaintextFailsAsTextOnly) {
  const std::string bytes = "RIFF\xff\xfe\x00\x01\xc3";
  const std::string token = encrypt_data(bytes, kVectorKey);
  EXPECT_THROW(decrypt_data(token, kVectorKey), CryptoError);
  EXPECT_EQ(decrypt_binary(token, kVectorKey), bytes);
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
