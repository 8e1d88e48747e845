#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

namespace kivo::crypto {
namespace {

namespace fs = std::filesystem;

constexpr char kKeyFileName[] = "kivo.key";
constexpr std::size_t kKeyTextSize = 44;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr int kIterations = 100000;

std::string errno_text(int err) { return std::system_category().message(err); }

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

std::string load_or_create_key(const std::filesystem::path& dir) {
  const fs::path path = dir / kKeyFileName;

  // Set when a file that may hold the key of existing records is still at `path`: it is never replaced.
  const char* kept_because = nullptr;

  std::string content;
  std::string error;
  switch (read_key_file(path, content, error)) {
    case ReadResult::kRead: {
      std::string_view candidate = strip_white_space(content);
      if (_is_valid_fernet_key(candidate)) return std::string(candidate);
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

  std::string key = generate_key();
  if (kept_because != nullptr) {
    log::line("[crypto] Failed to persist new key: the existing key file " + path.string() + " " +
              kept_because + " and was kept; the new key serves this run only");
  } else if (!write_new_key_file(path, key, error)) {
    log::line("[crypto] Failed to persist new key: " + error);
  }
  return key;
}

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

}  // namespace kivo::crypto
