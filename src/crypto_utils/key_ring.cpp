#include "crypto_utils/key_ring.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/unicode.h"

namespace kivo::crypto {

KeyRing::KeyRing(std::string current, const std::vector<std::string>& others) {
  keys_.push_back(std::move(current));
  for (const std::string& key : others) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
  }
}

const std::string& KeyRing::current() const {
  static const std::string kNone;
  return keys_.empty() ? kNone : keys_.front();
}

namespace {

// Runs `attempt` with each key until one verifies. Only a wrong signature or a key that is not usable
// sends it on to the next key; any other fault lies in the token itself, which no key mends.
template <typename Attempt>
auto with_each_key(const KeyRing& ring, Attempt&& attempt) -> decltype(attempt(ring.current())) {
  if (ring.empty()) return attempt(ring.current());
  std::exception_ptr first;
  for (const std::string& key : ring.keys()) {
    try {
      return attempt(key);
    } catch (const WrongKeyError&) {
      if (!first) first = std::current_exception();
    }
  }
  std::rethrow_exception(first);
}

}  // namespace

std::string decrypt_binary(std::string_view token, const KeyRing& ring) {
  return with_each_key(ring, [&](const std::string& key) { return decrypt_binary(token, key); });
}

std::string decrypt_data(std::string_view token, const KeyRing& ring) {
  std::string plain = decrypt_binary(token, ring);
  if (!unicode::is_valid_utf8(plain)) throw CryptoError("Decrypted data is not valid UTF-8 text");
  return plain;
}

std::string decrypt_binary_verified(const TokenSource& source, const KeyRing& ring) {
  return with_each_key(ring, [&](const std::string& key) { return decrypt_binary_verified(source, key); });
}

std::unique_ptr<PlaintextReader> read_verified(std::shared_ptr<const TokenSource> source,
                                               const KeyRing& ring) {
  return with_each_key(
      ring, [&](const std::string& key) { return std::make_unique<PlaintextReader>(source, key); });
}

}  // namespace kivo::crypto
