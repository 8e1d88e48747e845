#include "crypto_utils/installation_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include "crypto_utils/fernet.h"
#include "platform/base64.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace kivo::crypto {
namespace {

namespace fs = std::filesystem;

constexpr char kKeyFileName[] = "kivo.key";
constexpr std::size_t kKeyTextSize = 44;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr int kIterations = 100000;
constexpr std::uint64_t kMaxKeyFileSize = 64 * 1024;
constexpr char kKeptPrefix[] = "kivo.key.kept.";
constexpr unsigned kMaxKeptAttempts = 1000;

std::string errno_text(int err) { return std::generic_category().message(err); }

enum class ReadResult { kRead, kMissing, kFailed };

// Reads the whole key file. A FIFO put in the key file's place never hangs start-up (open_for_reading does
// not wait for a writer); anything but a regular file counts as unreadable.
ReadResult read_key_file(const fs::path& path, std::string& content, std::string& error) {
  files::UniqueFd fd = files::open_for_reading(path);
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    error = errno_text(errno) + ": " + path.string();
    return ReadResult::kFailed;
  }
  files::FileStatus st;
  if (const int err = files::status_of(fd.get(), st)) {
    error = errno_text(err) + ": " + path.string();
    return ReadResult::kFailed;
  }
  if (st.kind != files::FileStatus::kRegular) {
    error =
        (st.kind == files::FileStatus::kDirectory ? errno_text(EISDIR) : std::string("Not a regular file")) +
        ": " + path.string();
    return ReadResult::kFailed;
  }
  // A key file is 44 characters; anything far larger is no key, and reading it whole would only cost.
  if (st.size > kMaxKeyFileSize) {
    error = "File too large to hold a key: " + path.string();
    return ReadResult::kFailed;
  }
  char buf[4096];
  for (;;) {
    const long long n = files::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno) + ": " + path.string();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return ReadResult::kRead;
}

std::string_view strip_white_space(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

// Moves `from` to `to` without ever replacing a file already at `to`: an earlier set-aside copy may hold
// the key of existing records.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::string& error) {
  const int err = files::rename_no_replace(from, to);
  if (err == 0) return true;
  error = errno_text(err) + ": " + from.string() + " -> " + to.string();
  return false;
}

// Creates the key file, which must not exist yet, readable by the owner only, and writes the key whole.
// A part-written file is removed: it is ours and holds no earlier key.
bool write_new_key_file(const fs::path& path, std::string_view key, std::string& error) {
  const files::WriteResult written = files::write_new_file(path, key);
  if (!written.ok()) {
    error = errno_text(written.err) + ": " + path.string();
    return false;
  }
  files::sync_directory(path.parent_path());
  return true;
}

}  // namespace

bool _is_valid_fernet_key(std::string_view candidate) {
  if (candidate.size() != kKeyTextSize) return false;
  auto raw = base64::decode_url(candidate);
  bool valid = raw && raw->size() == kKeyBytes;
  if (raw) OPENSSL_cleanse(raw->data(), raw->size());
  return valid;
}

std::string generate_key() {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw CryptoError("Could not draw random bytes for a new key");

  // Without a configured secret the passphrase is random too: there is no built-in secret to fall back on.
  unsigned char random_pass[32];
  std::string_view pass;
  const std::optional<std::string> secret = env::get("KIVO_ENCRYPTION_SECRET");
  if (secret && !secret->empty()) {
    pass = *secret;
  } else {
    if (RAND_bytes(random_pass, sizeof random_pass) != 1) {
      throw CryptoError("Could not draw random bytes for a new key");
    }
    pass = std::string_view(reinterpret_cast<const char*>(random_pass), sizeof random_pass);
  }

  unsigned char derived[kKeyBytes];
  int ok = PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, sizeof salt, kIterations,
                             EVP_sha256(), sizeof derived, derived);
  OPENSSL_cleanse(random_pass, sizeof random_pass);
  if (ok != 1) throw CryptoError("Key derivation failed");
  std::string key =
      base64::encode_url(std::string_view(reinterpret_cast<const char*>(derived), sizeof derived));
  OPENSSL_cleanse(derived, sizeof derived);
  return key;
}

namespace {

// The keys a file holds: its content when that is a key once the white space around it is removed, or
// else every word of it that is one (a key pasted beside a note, or followed by stray text).
std::vector<std::string> keys_in(std::string_view content) {
  std::string_view whole = strip_white_space(content);
  if (whole.starts_with("\xEF\xBB\xBF")) whole = strip_white_space(whole.substr(3));
  if (_is_valid_fernet_key(whole)) return {std::string(whole)};
  std::vector<std::string> keys;
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t begin = whole.find_first_not_of(kWhite, at);
    if (begin == std::string_view::npos) break;
    std::size_t end = whole.find_first_of(kWhite, begin);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view word = whole.substr(begin, end - begin);
    if (_is_valid_fernet_key(word)) keys.emplace_back(word);
    at = end;
  }
  return keys;
}

struct OtherKey {
  std::string file;  // its name in the data directory
  std::string key;
};

// The keys of every key file but kivo.key, newest name first (names end in a time). Files that cannot be
// read or hold no key are passed over: they cost no record anything that a readable one would give.
std::vector<OtherKey> other_keys(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kKeyFileName && is_key_file_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  std::vector<OtherKey> out;
  for (const std::string& name : names) {
    std::string content;
    std::string error;
    if (read_key_file(dir / name, content, error) != ReadResult::kRead) continue;
    for (std::string& key : keys_in(content)) out.push_back(OtherKey{name, std::move(key)});
    OPENSSL_cleanse(content.data(), content.size());
  }
  return out;
}

// Keeps `key` in a new owner-only kivo.key.kept.<unix seconds> (a further "_n" when that is taken), synced
// with its directory entry. Returns the path, or empty with `error` set.
fs::path keep_copy(const fs::path& dir, std::string_view key, std::string& error) {
  const std::string stamp = std::to_string(std::time(nullptr));
  for (unsigned attempt = 1; attempt <= kMaxKeptAttempts; ++attempt) {
    std::string name = kKeptPrefix + stamp;
    if (attempt > 1) {
      name += '_';
      name += std::to_string(attempt);
    }
    const fs::path path = dir / name;
    const files::WriteResult written = files::write_new_file(path, key);
    if (written.ok()) {
      files::sync_directory(dir);
      return path;
    }
    if (written.step == files::WriteResult::kCreate && written.err == EEXIST) continue;
    error = errno_text(written.err) + ": " + path.string();
    return {};
  }
  error = "no free name for a kept key in " + dir.string();
  return {};
}

std::vector<std::string> keys_of(const std::vector<OtherKey>& others) {
  std::vector<std::string> keys;
  for (const OtherKey& other : others) keys.push_back(other.key);
  return keys;
}

}  // namespace

bool is_key_file_name(std::string_view name) {
  return name == kKeyFileName || (name.starts_with(kKeyFileName) && name.size() > sizeof kKeyFileName &&
                                  name[sizeof kKeyFileName - 1] == '.');
}

LoadedKeys load_key_ring(const std::filesystem::path& dir) {
  const fs::path path = dir / kKeyFileName;
  std::vector<OtherKey> others = other_keys(dir);
  LoadedKeys loaded;
  auto has_copy = [&](std::string_view key) {
    return std::any_of(others.begin(), others.end(), [&](const OtherKey& o) { return o.key == key; });
  };

  // Set when a file that may hold the key of existing records is still at `path`: it is never replaced.
  const char* kept_because = nullptr;

  std::string content;
  std::string error;
  switch (read_key_file(path, content, error)) {
    case ReadResult::kRead: {
      std::string_view candidate = strip_white_space(content);
      if (_is_valid_fernet_key(candidate)) {
        std::string key(candidate);
        OPENSSL_cleanse(content.data(), content.size());
        // A key put here by hand (a backup's) or by an older version has no copy yet: it gets one, so that
        // losing kivo.key later loses no key. kivo.key itself still holds it when that fails.
        if (!has_copy(key)) {
          loaded.kept_as = keep_copy(dir, key, error);
          if (loaded.kept_as.empty()) log::line("[crypto] Failed to keep a copy of the key: " + error);
        }
        loaded.ring = KeyRing(std::move(key), keys_of(others));
        return loaded;
      }
      const fs::path backup =
          dir / (std::string(kKeyFileName) + ".corrupted." + std::to_string(std::time(nullptr)));
      if (rename_no_replace(path, backup, error)) {
        files::sync_directory(dir);
        log::line("[crypto] Corrupted key file backed up to " + backup.string() + "; regenerating new key");
      } else {
        log::line("[crypto] Failed to back up corrupted key: " + error);
        kept_because = "could not be set aside";
      }
      break;
    }
    case ReadResult::kFailed:
      log::line("[crypto] Failed to read key file (" + error + "); regenerating new key");
      kept_because = "could not be read";
      break;
    case ReadResult::kMissing:
      break;
  }
  OPENSSL_cleanse(content.data(), content.size());

  // The new key is kept before anyone can encrypt with it; kivo.key, when it can be written too, is the
  // second copy.
  std::string key = generate_key();
  loaded.made_new = true;
  std::string keep_error;
  loaded.kept_as = keep_copy(dir, key, keep_error);
  bool in_key_file = false;
  if (kept_because != nullptr) {
    log::line("[crypto] The existing key file " + path.string() + " " + kept_because +
              " and was left as it is; the new key is kept in " +
              (loaded.kept_as.empty() ? std::string("no file") : loaded.kept_as.string()));
  } else if (write_new_key_file(path, key, error)) {
    in_key_file = true;
  } else {
    log::line("[crypto] Failed to persist new key: " + error);
  }
  if (loaded.kept_as.empty()) {
    if (!in_key_file) {
      throw CryptoError("a new key could not be stored in " + dir.string() + " (" + keep_error +
                        "); nothing saved under it could be read back after this run");
    }
    log::line("[crypto] Failed to keep a copy of the key: " + keep_error);
  }
  // The earlier keys follow the new one: what was saved under them still reads.
  loaded.ring = KeyRing(std::move(key), keys_of(others));
  return loaded;
}

std::string load_or_create_key(const std::filesystem::path& dir) { return load_key_ring(dir).ring.current(); }

KeyFileState inspect_key_file(const std::filesystem::path& dir) {
  KeyFileState result;
  std::string content;
  switch (read_key_file(dir / kKeyFileName, content, result.error)) {
    case ReadResult::kMissing:
      result.state = KeyFileState::State::kMissing;
      break;
    case ReadResult::kFailed:
      result.state = KeyFileState::State::kUnreadable;
      break;
    case ReadResult::kRead: {
      std::string_view candidate = strip_white_space(content);
      if (_is_valid_fernet_key(candidate)) {
        result.state = KeyFileState::State::kValid;
        result.key = std::string(candidate);
      } else {
        result.state = KeyFileState::State::kInvalid;
      }
      break;
    }
  }
  OPENSSL_cleanse(content.data(), content.size());
  return result;
}

KeyRing inspect_key_ring(const std::filesystem::path& dir) {
  const KeyFileState file = inspect_key_file(dir);
  std::vector<std::string> keys = keys_of(other_keys(dir));
  if (file.state == KeyFileState::State::kValid) return KeyRing(file.key, keys);
  if (keys.empty()) return KeyRing();
  std::string first = keys.front();
  return KeyRing(std::move(first), keys);
}

}  // namespace kivo::crypto
