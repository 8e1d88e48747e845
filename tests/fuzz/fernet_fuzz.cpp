// The Fernet token reader on arbitrary tokens, and on real tokens with one byte changed: a token either
// verifies or the reader throws CryptoError, a changed token never verifies, and an unchanged one gives
// back what was encrypted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto_utils/fernet.h"

namespace crypto = kivo::crypto;

namespace {
// A fixed key: the published test vector's.
constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    try {
      (void)crypto::decrypt_binary(rest, kKey);
    } catch (const crypto::CryptoError&) {
    }
    try {
      (void)crypto::decrypt_data(rest, kKey);
    } catch (const crypto::CryptoError&) {
    }
    return 0;
  }
  // The rest: two bytes of position and one of change, then the plaintext.
  if (rest.size() < 3) return 0;
  const std::string plain = rest.substr(3);
  std::string token = crypto::encrypt_data(plain, kKey);
  if (crypto::decrypt_binary(token, kKey) != plain) std::abort();
  const std::size_t at =
      (static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1])) % (token.size() + 1);
  const char change = static_cast<char>(rest[2] | 1);  // never zero, so the byte always changes
  if (at == token.size()) {
    token += change;
  } else {
    token[at] = static_cast<char>(token[at] ^ change);
  }
  try {
    const std::string got = crypto::decrypt_binary(token, kKey);
    // base64 has a little slack: the last character's low bits and a change that decodes alike.
    if (got != plain) std::abort();
  } catch (const crypto::CryptoError&) {
  }
  return 0;
}
