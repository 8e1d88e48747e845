// The installation's key ring: the current key, which encrypts everything written from now on, and every
// other key this installation has had, which still decrypt what was written under them. No key is ever
// dropped from the ring, so a record stays readable whichever key it was saved under.
//
// Decryption tries the current key first and then the others in the ring's order; the first key whose
// signature matches the token decrypts it. A token that no key verifies fails as it would under one key
// (CryptoError). A ring is a value: made once at start-up (or by a maintenance command), then only read,
// from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_utils/fernet.h"

namespace kivo::crypto {

class KeyRing {
 public:
  KeyRing() = default;
  // `current` first, then `others` in their order; repeats of a key are dropped.
  explicit KeyRing(std::string current, const std::vector<std::string>& others = {});

  // The key new tokens are made with; empty for an empty ring, which every cipher operation refuses as a
  // key that is not usable.
  const std::string& current() const;
  // Every key, the current one first.
  const std::vector<std::string>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<std::string> keys_;
};

// decrypt_data, decrypt_binary and decrypt_binary_verified (fernet.h) with each key of `ring` in turn. The
// failure thrown when no key verifies is that of the current key.
std::string decrypt_data(std::string_view token, const KeyRing& ring);
std::string decrypt_binary(std::string_view token, const KeyRing& ring);
std::string decrypt_binary_verified(const TokenSource& source, const KeyRing& ring);
// A PlaintextReader (fernet.h) of the token in `source` under the first key of `ring` that verifies it.
std::unique_ptr<PlaintextReader> read_verified(std::shared_ptr<const TokenSource> source,
                                               const KeyRing& ring);

}  // namespace kivo::crypto
