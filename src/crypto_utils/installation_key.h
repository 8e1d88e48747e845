// The installation's keys on disk. `kivo.key` in the data directory holds the current key; every other
// file there named `kivo.key.` and something (a key file set aside as corrupted, `kivo.key.corrupted.*`,
// and the copies kept of every key the installation has used, `kivo.key.kept.*`) may hold an earlier
// one. Together they are the key ring (key_ring.h), and none of these files is ever removed or replaced.
//
// A start records every key it uses in a kept copy before anything is encrypted with it: a key it makes
// is kept first and then written to `kivo.key`, and a key it finds in `kivo.key` that has no copy yet
// gets one. Deleting, damaging or replacing `kivo.key` therefore loses no key, and putting an earlier
// `kivo.key` back (from a backup) makes no later record unreadable.
//
// For start-up and the maintenance commands, on one thread, before anything is served.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "crypto_utils/key_ring.h"

namespace kivo::crypto {

// What a start found and did.
struct LoadedKeys {
  KeyRing ring;                   // the key of kivo.key (or the new one) first, then every other key kept
  bool made_new = false;          // the start made a new key
  std::filesystem::path kept_as;  // the kept copy written by this start, if any
};

// The key ring of `dir` for a start. The current key is the one held in kivo.key (white space around it
// ignored); when that file is missing, invalid or unreadable a new key is made. An invalid key file is
// first renamed to kivo.key.corrupted.<unix seconds>; a key file that cannot be read or renamed is never
// overwritten. A new key is kept in a new owner-only kivo.key.kept.<unix seconds> before it is returned,
// and written to kivo.key when that name is free. Failures are logged; a CryptoError is thrown only when a
// new key could be stored nowhere, so that nothing is saved under a key that the next start would not
// have.
LoadedKeys load_key_ring(const std::filesystem::path& dir);
// load_key_ring(dir).ring.current().
std::string load_or_create_key(const std::filesystem::path& dir);

// The key file of `dir` as it stands, read and never changed (for the maintenance commands, which must not
// make, set aside or replace a key): kValid with the key, kMissing, kInvalid (not a usable key once the
// white space around it is removed) or kUnreadable with the system's description in `error`.
struct KeyFileState {
  enum class State { kValid, kMissing, kInvalid, kUnreadable };
  State state = State::kMissing;
  std::string key;
  std::string error;
};
KeyFileState inspect_key_file(const std::filesystem::path& dir);

// Every key the files of `dir` hold, read and never changed: kivo.key's first when it is valid, then those
// of the other key files, newest name first. Empty when there is none.
KeyRing inspect_key_ring(const std::filesystem::path& dir);

// True for the names of the key files: kivo.key and kivo.key.<anything>.
bool is_key_file_name(std::string_view name);

}  // namespace kivo::crypto
