// Fernet tokens and the installation key.
//
// A token is the published Fernet format, byte-compatible with other implementations: version 0x80, 64-bit
// big-endian timestamp (seconds since the Unix epoch), random 128-bit IV, AES-128-CBC ciphertext with PKCS7
// padding, HMAC-SHA256 over all of that, written in url-safe base64 with padding. Tokens of any age decrypt.
//
// `key` is the 44-character url-safe base64 text of 32 bytes: signing key first, encryption key second.
// Every cipher operation builds the cipher from `key` afresh; a key that is not usable throws CryptoError
// whose text contains "Fernet key" (callers tell key faults from token faults by that text). A token that
// does not verify (version, base64, length, HMAC, padding) throws CryptoError without those words.
//
// The cipher operations keep no state and may run on any number of threads at once. The key files are
// in installation_key.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::crypto {

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The CryptoError of a token whose signature does not match the key (made under another key, or altered)
// and of a key that is not usable: another key may still decrypt the token (key_ring.h).
struct WrongKeyError : CryptoError {
  using CryptoError::CryptoError;
};

// Token bytes (ASCII, no line end) of `data` (text as UTF-8, or bytes as they are).
std::string encrypt_data(std::string_view data, std::string_view key);
// Plaintext of `token`, which must be valid UTF-8; throws CryptoError otherwise or when it does not verify.
std::string decrypt_data(std::string_view token, std::string_view key);
// Plaintext bytes of `token`; throws CryptoError when it does not verify.
std::string decrypt_binary(std::string_view token, std::string_view key);

// A token made piece by piece, for a plaintext too large to hold twice (a recording written straight into
// its file): version, time and IV first, then the ciphertext as the plaintext arrives, then the HMAC over
// all of it, each as url-safe base64 in whole three-byte groups. The characters are the token that
// encrypt_data makes; `sink` receives them in order, in pieces of at most 64 KiB, and what it throws
// passes through (the token is then unfinished and of no use). A key that is not usable throws from the
// constructor, before `sink` is called. One thread at a time.
class TokenWriter {
 public:
  using Sink = std::function<void(std::string_view characters)>;
  TokenWriter(std::string_view key, Sink sink);
  // Writes the characters into `out`, which has room for token_size() of the whole plaintext.
  TokenWriter(std::string_view key, char* out);
  ~TokenWriter();
  TokenWriter(const TokenWriter&) = delete;
  TokenWriter& operator=(const TokenWriter&) = delete;

  // The next bytes of the plaintext.
  void update(std::string_view plaintext);
  // Writes the last block, its padding and the HMAC; call once, after the last update().
  void finish();

  // The length in characters of the token of a plaintext of `plaintext_size` bytes.
  static std::size_t token_size(std::size_t plaintext_size);

 private:
  void start();

  struct State;
  std::unique_ptr<State> state_;
};

// A token kept outside memory (a file), read in pieces. `read_at` fills `out` with the `n` bytes at
// `offset`, or throws; `size` is the token's length in characters. `read_at` is called from several
// threads at once (a large piece is deciphered in parts side by side).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::size_t size() const = 0;
  virtual void read_at(std::size_t offset, char* out, std::size_t n) const = 0;
};

// Plaintext bytes of the token in `source`, which is read twice and never held whole: first its HMAC is
// checked over the whole token, then its ciphertext is deciphered into the result. A token that does not
// verify therefore throws CryptoError before any plaintext exists, and the memory needed is about the
// plaintext alone. What `read_at` throws passes through.
std::string decrypt_binary_verified(const TokenSource& source, std::string_view key);

// The plaintext of the token in `source`, verified first and then deciphered piece by piece as it is
// asked for, so that an answer can go out while it is read (a recording played back) and the plaintext is
// never held whole. The constructor reads the whole token once and checks its HMAC: a token that does not
// verify throws CryptoError before any plaintext exists. `size` is then the plaintext's exact length, and
// `read` deciphers the next bytes in a second reading of the source, which must still hold the same token
// (record files are never changed in place: a new one is renamed over). What `read_at` throws passes
// through. The reader keeps the source and the key until it is destroyed; one thread at a time, which may
// differ from call to call.
class PlaintextReader {
 public:
  PlaintextReader(std::shared_ptr<const TokenSource> source, std::string_view key);
  ~PlaintextReader();
  PlaintextReader(const PlaintextReader&) = delete;
  PlaintextReader& operator=(const PlaintextReader&) = delete;

  std::uint64_t size() const;
  // Deciphers up to `max` next bytes into `out` and returns how many; 0 once the plaintext has all been
  // read. Throws CryptoError when the token's padding is wrong or it changed since it was verified.
  std::size_t read(char* out, std::size_t max);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `candidate` is exactly 44 characters of url-safe base64 decoding to 32 bytes. Never throws.
bool _is_valid_fernet_key(std::string_view candidate);
// A new key derived with PBKDF2-HMAC-SHA256 (100000 iterations, random salt that is kept nowhere) from
// KIVO_ENCRYPTION_SECRET, or from random bytes when that setting is unset or empty. Throws CryptoError only
// when the system's random source fails.
std::string generate_key();

}  // namespace kivo::crypto
