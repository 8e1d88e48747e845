#include "crypto_utils/key_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::crypto {
namespace {

constexpr char kFirst[] = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";
constexpr char kSecond[] = "QhumsgQPTCZXXLntfc-X_dJbToDOHHlDv9t4T70RgIs=";
constexpr char kThird[] = "aGVsbG8gd29ybGQsIHRoaXMgaXMgYSAzMiBieXRlIGs=";

// A token source over a text, as a record file would be read.
class TextSource final : public TokenSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t size() const override { return text_.size(); }
  void read_at(std::size_t offset, char* out, std::size_t n) const override { text_.copy(out, n, offset); }

 private:
  std::string text_;
};

TEST(KeyRing, CurrentKeyFirstAndNoRepeats) {
  const KeyRing ring(kSecond, {kFirst, kSecond, kThird, kFirst});
  EXPECT_EQ(ring.current(), kSecond);
  EXPECT_EQ(ring.keys(), (std::vector<std::string>{kSecond, kFirst, kThird}));
  EXPECT_TRUE(KeyRing().current().empty());
}

// Every reading form finds the key a token was made with, wherever it stands in the ring.
TEST(KeyRing, EveryKeyOfTheRingDecryptsWhatItMade) {
  const KeyRing ring(kThird, {kFirst, kSecond});
  for (const char* key : {kFirst, kSecond, kThird}) {
    SCOPED_TRACE(key);
    const std::string token = encrypt_data("기록 " + std::string(key), key);
    EXPECT_EQ(decrypt_data(token, ring), "기록 " + std::string(key));
    EXPECT_EQ(decrypt_binary(token, ring), "기록 " + std::string(key));
    EXPECT_EQ(decrypt_binary_verified(TextSource(token), ring), "기록 " + std::string(key));
  }
}

// A key not in the ring, or a token damaged in itself, fails as under one key; a ring with an unusable
// key in it still reads with its other keys.
TEST(KeyRing, WhatNoKeyReadsFails) {
  const std::string foreign = encrypt_data("x", kThird);
  std::string altered = encrypt_data("x", kFirst);
  altered[70] = altered[70] == 'A' ? 'B' : 'A';
  std::string not_base64 = encrypt_data("x", kFirst);
  not_base64[40] = '!';
  const std::string not_utf8 = encrypt_data("\xff\xfe", kSecond);
  struct Case {
    const char* name;
    std::string token;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"key not in the ring", foreign, "signature does not match"},
      {"altered token", altered, "signature does not match"},
      {"not base64", not_base64, "not url-safe base64"},
      {"too short", "gAAAAAAA", "too short"},
      {"not UTF-8 text", not_utf8, "UTF-8"},
  };
  const KeyRing ring(kFirst, {kSecond});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decrypt_data(c.token, ring);
      ADD_FAILURE() << "decrypted";
    } catch (const CryptoError& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(decrypt_binary(not_utf8, ring), "\xff\xfe");
  EXPECT_EQ(decrypt_data(encrypt_data("y", kSecond), KeyRing("not a key", {kSecond})), "y");
  EXPECT_THROW(encrypt_data("y", KeyRing().current()), WrongKeyError);
}

}  // namespace
}  // namespace kivo::crypto
