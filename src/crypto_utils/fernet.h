// Fernet tokens (the published format: version 0x80, big-endian timestamp, IV, AES-128-CBC with PKCS7,
// HMAC-SHA256, url-safe base64 with padding) on OpenSSL EVP, and the installation key.
//
// `key` is the 44-character url-safe base64 text of 32 bytes: signing key first, encryption key second.
// A key that is not usable throws CryptoError with "Fernet key" in its text. Tokens of any age decrypt.
// Stateless; any number of threads at once.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::crypto {

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Token bytes (ASCII, no line end) of `data` (text as UTF-8, or bytes as they are).
std::string encrypt_data(std::string_view data, std::string_view key);
// Plaintext of `token`, which must be valid UTF-8; throws CryptoError otherwise or when it does not verify.
std::string decrypt_data(std::string_view token, std::string_view key);
// Plaintext bytes of `token`; throws CryptoError when it does not verify.
std::string decrypt_binary(std::string_view token, std::string_view key);

bool _is_valid_fernet_key(std::string_view candidate);
// A new key derived with PBKDF2-HMAC-SHA256 (100000 iterations, random salt) from KIVO_ENCRYPTION_SECRET,
// or from random bytes when that setting is unset.
std::string generate_key();
// Reads `dir`/kivo.key, or makes and stores a new key; always returns a usable key. Start-up only.
std::string load_or_create_key(const std::filesystem::path& dir);

}  // namespace kivo::crypto
