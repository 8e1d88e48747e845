#include "crypto_utils/fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "crypto_utils/mac_pipeline.h"
#include "platform/base64.h"
#include "platform/page_mapping.h"
#include "platform/thread_exit.h"
#include "platform/unicode.h"

namespace kivo::crypto {
namespace {

// Token layout: version | timestamp | IV | ciphertext | HMAC over everything before it.
constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kHeaderSize = 1 + kTimestampSize + kIvSize;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kHalfKeySize = 16;
// The shortest token carries one block: an empty plaintext still has a full block of padding.
constexpr std::size_t kMinTokenSize = kHeaderSize + kBlockSize + kMacSize;

// Data is carried through cipher, HMAC and base64 in pieces of this size, so each piece is produced and
// consumed while it is still in cache, and no intermediate buffer of the whole token is ever made. A
// multiple of 48 keeps pieces on whole base64 groups and whole cipher blocks.
constexpr std::size_t kPieceBytes = 48 * 1024;
constexpr std::size_t kPieceChars = kPieceBytes / 3 * 4;
static_assert(kPieceBytes + 64 <= MacPipeline::kSlotBytes, "a piece and its edges fit in a pipeline slot");

// From this much data on, the HMAC runs on a thread of its own beside the cipher and the base64 codec
// (MacPipeline): the thread costs tens of microseconds, a megabyte's HMAC about half a millisecond.
constexpr std::size_t kPipelineFrom = 1 << 20;

constexpr char kKeyError[] = "Fernet key must be 32 url-safe base64-encoded bytes";

[[noreturn]] void invalid_token(const char* why) { throw CryptoError(std::string("Invalid token: ") + why); }
[[noreturn]] void wrong_signature() { throw WrongKeyError("Invalid token: signature does not match"); }
[[noreturn]] void openssl_failure(const char* what) {
  throw CryptoError(std::string("OpenSSL failure: ") + what);
}

// The two halves of a key, wiped when the operation ends.
class Key {
 public:
  explicit Key(std::string_view text) {
    std::optional<std::string> raw;
    if (text.size() == 44) raw = base64::decode_url(text);
    if (!raw || raw->size() != 2 * kHalfKeySize) throw WrongKeyError(kKeyError);
    std::memcpy(bytes_, raw->data(), sizeof bytes_);
    OPENSSL_cleanse(raw->data(), raw->size());
  }
  ~Key() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const unsigned char* signing() const { return bytes_; }
  const unsigned char* encryption() const { return bytes_ + kHalfKeySize; }

 private:
  unsigned char bytes_[2 * kHalfKeySize];
};

// Algorithm objects are fetched once; fetched objects are immutable and shared by all threads.
struct Algorithms {
  EVP_CIPHER* aes_128_cbc;
  EVP_MAC* hmac;
};

const Algorithms& algorithms() {
  // A failed fetch throws out of the initialiser, so the next call tries again.
  static const Algorithms algos = [] {
    Algorithms a{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    if (!a.aes_128_cbc || !a.hmac) {
      EVP_CIPHER_free(a.aes_128_cbc);
      EVP_MAC_free(a.hmac);
      openssl_failure("AES-128-CBC or HMAC unavailable");
    }
    return a;
  }();
  return algos;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("EVP_CIPHER_CTX_new");
  return ctx;
}

// The contexts a thread keeps for itself, freed when it ends (platform/thread_exit.h: not as thread_local
// objects with destructors, which MinGW's runtime runs after freeing their storage).
struct ThreadContexts {
  EVP_MAC_CTX* hmac_prototype = nullptr;
  EVP_CIPHER_CTX* lent_cipher = nullptr;
  EVP_MAC_CTX* lent_hmac = nullptr;
};

ThreadContexts& thread_contexts() {
  thread_local ThreadContexts* mine = nullptr;
  if (mine == nullptr) {
    mine = new ThreadContexts;
    platform::at_thread_exit(
        [](void* data) {
          auto* contexts = static_cast<ThreadContexts*>(data);
          EVP_MAC_CTX_free(contexts->lent_hmac);
          EVP_CIPHER_CTX_free(contexts->lent_cipher);
          EVP_MAC_CTX_free(contexts->hmac_prototype);
          delete contexts;
        },
        mine);
  }
  return *mine;
}

// An HMAC-SHA256 context without a key. Naming the digest makes OpenSSL look it up in its shared store
// under a lock, which threads decrypting side by side queue on; each thread names it once, in this one.
EVP_MAC_CTX* hmac_prototype() {
  EVP_MAC_CTX*& prototype = thread_contexts().hmac_prototype;
  if (prototype == nullptr) {
    MacCtx ctx(EVP_MAC_CTX_new(algorithms().hmac));
    if (!ctx) openssl_failure("EVP_MAC_CTX_new");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) openssl_failure("EVP_MAC_CTX_set_params");
    prototype = ctx.release();
  }
  return prototype;
}

MacCtx new_hmac(const Key& key) {
  MacCtx ctx(EVP_MAC_CTX_dup(hmac_prototype()));
  if (!ctx) openssl_failure("EVP_MAC_CTX_dup");
  if (EVP_MAC_init(ctx.get(), key.signing(), kHalfKeySize, nullptr) != 1) openssl_failure("EVP_MAC_init");
  return ctx;
}

// The contexts that a thread lends to its one-shot decryptions, one operation at a time (none uses two of
// a kind, and none calls another). Making contexts afresh for every token takes references on OpenSSL's
// shared algorithm objects, whose counters threads decrypting thousands of small tokens contend on. A
// context that outlives one call, as a TokenWriter's, is made with new_cipher_ctx and new_hmac instead.
EVP_CIPHER_CTX* lent_cipher_ctx() {
  EVP_CIPHER_CTX*& ctx = thread_contexts().lent_cipher;
  if (ctx == nullptr) ctx = new_cipher_ctx().release();
  return ctx;
}

EVP_MAC_CTX* lent_hmac(const Key& key) {
  EVP_MAC_CTX*& ctx = thread_contexts().lent_hmac;
  if (ctx == nullptr) {
    ctx = EVP_MAC_CTX_dup(hmac_prototype());
    if (ctx == nullptr) openssl_failure("EVP_MAC_CTX_dup");
  }
  if (EVP_MAC_init(ctx, key.signing(), kHalfKeySize, nullptr) != 1) openssl_failure("EVP_MAC_init");
  return ctx;
}

// The cipher to name when initialising a lent context: none once it holds AES-128-CBC, so that it keeps
// it instead of being reset and taking a new reference.
const EVP_CIPHER* cipher_for(EVP_CIPHER_CTX* ctx) {
  const EVP_CIPHER* aes = algorithms().aes_128_cbc;
  return EVP_CIPHER_CTX_get0_cipher(ctx) == aes ? nullptr : aes;
}

void mac_update(EVP_MAC_CTX* mac, const unsigned char* p, std::size_t n) {
  if (EVP_MAC_update(mac, p, n) != 1) openssl_failure("EVP_MAC_update");
}

void mac_final(EVP_MAC_CTX* mac, unsigned char* out) {
  std::size_t len = 0;
  if (EVP_MAC_final(mac, out, &len, kMacSize) != 1 || len != kMacSize) openssl_failure("EVP_MAC_final");
}

// Reserves `n` bytes in `s`. Fresh memory costs a page fault per page at first touch, which for tens of MiB
// costs about as much as the cipher; where the system can populate the pages in one call first, that saves
// most of it.
void reserve_populated(std::string& s, std::size_t n) {
  s.reserve(n);
  constexpr std::size_t kPopulateFrom = 4 << 20;
  if (n >= kPopulateFrom) pages::prepare_for_writing(s.data(), n);
}

void put_timestamp(unsigned char* out) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto t = static_cast<std::uint64_t>(now.count());
  for (int i = 7; i >= 0; --i, t >>= 8) out[i] = static_cast<unsigned char>(t);
}

}  // namespace

// Cipher and HMAC run over the plaintext a piece at a time; the staged ciphertext is written out in whole
// base64 groups while it is still in cache, and the 0..2 bytes left over wait for the next piece.
struct TokenWriter::State {
  // Room for up to 2 bytes carried over from the previous piece, then a piece of ciphertext (at most the
  // piece plus one block, since the cipher may hold back a partial block), or the header, or the last
  // block and the HMAC.
  static constexpr std::size_t kStageSize = 2 + kPieceBytes + 2 * kBlockSize + kMacSize;
  static constexpr std::size_t kCharsSize = (kStageSize + 2) / 3 * 4;

  State(std::string_view key_text, Sink s, char* out)
      : key(key_text),
        cipher(new_cipher_ctx()),
        mac(new_hmac(key)),
        sink(std::move(s)),
        direct(out),
        stage(std::make_unique_for_overwrite<unsigned char[]>(kStageSize)),
        chars(out ? nullptr : std::make_unique_for_overwrite<char[]>(kCharsSize)) {}

  // The staged bytes: in `stage`, or in a slot of the pipeline while one runs.
  unsigned char* cur() { return pipe ? slot : stage.get(); }

  // Where the next characters are encoded: straight into the caller's buffer, or into `chars` for the sink.
  char* target() { return direct ? direct : chars.get(); }
  void written(std::size_t n) {
    if (direct) {
      direct += n;
    } else if (n > 0) {
      sink(std::string_view(chars.get(), n));
    }
  }

  // Encodes the whole groups staged. The 0..2 bytes left over move to the start of the stage, or of the
  // next slot once this one is handed to the HMAC thread.
  void emit_groups() {
    const std::size_t whole = fill - fill % 3;
    if (whole == 0) return;
    unsigned char* const from = cur();
    base64::encode_groups(base64::Alphabet::kUrl, from, whole, target());
    if (pipe) {
      pipe->submit(unhashed, fill - unhashed);
      slot = pipe->acquire();
      std::memcpy(slot, from + whole, fill - whole);
      unhashed = fill - whole;
    } else {
      std::memmove(stage.get(), stage.get() + whole, fill - whole);
    }
    fill -= whole;
    written(whole / 3 * 4);
  }

  // Takes `n` bytes of ciphertext staged at cur() + fill into the HMAC (while a pipeline runs, the bytes
  // from `unhashed` on go to it with their slot).
  void staged(int n) {
    if (!pipe) mac_update(mac.get(), stage.get() + fill, static_cast<std::size_t>(n));
    fill += static_cast<std::size_t>(n);
  }

  // Moves the HMAC to a thread of its own; the bytes staged so far are hashed already.
  void start_pipeline() {
    pipe = std::make_unique<MacPipeline>(mac.get());
    slot = pipe->acquire();
    std::memcpy(slot, stage.get(), fill);
    unhashed = fill;
  }

  // Hands the last slot over, waits for the HMAC thread to finish and takes the staged bytes back.
  void end_pipeline() {
    pipe->submit(unhashed, fill - unhashed);
    pipe->finish();
    std::memcpy(stage.get(), slot, fill);
    pipe.reset();
    slot = nullptr;
  }

  const Key key;
  CipherCtx cipher;
  MacCtx mac;
  Sink sink;
  char* direct;
  std::unique_ptr<unsigned char[]> stage;
  std::unique_ptr<char[]> chars;
  std::size_t fill = 0;
  bool finished = false;
  std::size_t plaintext_bytes = 0;
  // Declared after `mac`, which its thread uses, so that it stops first.
  std::unique_ptr<MacPipeline> pipe;
  unsigned char* slot = nullptr;
  std::size_t unhashed = 0;
};

TokenWriter::TokenWriter(std::string_view key, Sink sink)
    : state_(std::make_unique<State>(key, std::move(sink), nullptr)) {
  start();
}

TokenWriter::TokenWriter(std::string_view key, char* out)
    : state_(std::make_unique<State>(key, Sink(), out)) {
  start();
}

void TokenWriter::start() {
  State& st = *state_;
  unsigned char* header = st.stage.get();
  header[0] = kVersion;
  put_timestamp(header + 1);
  unsigned char* iv = header + 1 + kTimestampSize;
  if (RAND_bytes(iv, kIvSize) != 1) openssl_failure("RAND_bytes");
  if (EVP_EncryptInit_ex2(st.cipher.get(), algorithms().aes_128_cbc, st.key.encryption(), iv, nullptr) != 1)
    openssl_failure("EVP_EncryptInit_ex2");
  mac_update(st.mac.get(), header, kHeaderSize);
  st.fill = kHeaderSize;
  st.emit_groups();
}

TokenWriter::~TokenWriter() = default;

void TokenWriter::update(std::string_view plaintext) {
  State& st = *state_;
  if (st.finished) openssl_failure("token already finished");
  st.plaintext_bytes += plaintext.size();
  if (!st.pipe && st.plaintext_bytes >= kPipelineFrom) st.start_pipeline();
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t n = std::min(kPieceBytes, plaintext.size() - done);
    int produced = 0;
    if (EVP_EncryptUpdate(st.cipher.get(), st.cur() + st.fill, &produced, in + done, static_cast<int>(n)) !=
        1) {
      openssl_failure("EVP_EncryptUpdate");
    }
    st.staged(produced);
    done += n;
    st.emit_groups();
  }
}

void TokenWriter::finish() {
  State& st = *state_;
  if (st.finished) openssl_failure("token already finished");
  st.finished = true;
  int produced = 0;
  if (EVP_EncryptFinal_ex(st.cipher.get(), st.cur() + st.fill, &produced) != 1)
    openssl_failure("EVP_EncryptFinal_ex");
  st.staged(produced);
  if (st.pipe) st.end_pipeline();
  mac_final(st.mac.get(), st.stage.get() + st.fill);
  st.fill += kMacSize;
  st.emit_groups();
  const std::size_t n = base64::encode_tail(base64::Alphabet::kUrl, st.stage.get(), st.fill, st.target());
  st.fill = 0;
  st.written(n);
}

std::size_t TokenWriter::token_size(std::size_t plaintext_size) {
  const std::size_t raw = kHeaderSize + (plaintext_size / kBlockSize + 1) * kBlockSize + kMacSize;
  return (raw + 2) / 3 * 4;
}

std::string encrypt_data(std::string_view data, std::string_view key) {
  std::string token;
  const std::size_t size = TokenWriter::token_size(data.size());
  reserve_populated(token, size);
  token.resize(size);
  TokenWriter writer(key, token.data());
  writer.update(data);
  writer.finish();
  return token;
}

std::string decrypt_binary(std::string_view token, std::string_view key_text) {
  const Key key(key_text);
  if (token.empty() || token.size() % 4 != 0) invalid_token("not url-safe base64");
  const std::size_t pad = token.back() != '=' ? 0 : token[token.size() - 2] == '=' ? 2 : 1;
  const std::size_t raw_size = token.size() / 4 * 3 - pad;
  if (raw_size < kMinTokenSize) invalid_token("too short");
  const std::size_t cipher_size = raw_size - kHeaderSize - kMacSize;
  if (cipher_size % kBlockSize != 0) invalid_token("ciphertext is not whole blocks");
  const std::size_t mac_start = kHeaderSize + cipher_size;

  // The plaintext is shorter than the ciphertext by its padding. It is appended piece by piece from a small
  // buffer, which costs less than zero-filling the whole result first.
  std::string plain;
  reserve_populated(plain, cipher_size);
  // Buffers no larger than the token: a short token (a transcript) then costs no large allocations, which
  // would grow and shrink the allocator's heap on every call.
  const std::size_t piece_bytes = std::min(kPieceBytes, raw_size + 2);
  auto clear = std::make_unique_for_overwrite<unsigned char[]>(piece_bytes + kBlockSize);

  unsigned char header[kHeaderSize];
  unsigned char tag[kMacSize];
  EVP_CIPHER_CTX* const cipher = lent_cipher_ctx();
  EVP_MAC_CTX* const mac = lent_hmac(key);

  // A large token's HMAC runs on a thread of its own, over the decoded pieces in their slots.
  std::unique_ptr<MacPipeline> pipe;
  if (cipher_size >= kPipelineFrom) pipe = std::make_unique<MacPipeline>(mac);

  // Routes decoded bytes by their position in the token: header, ciphertext (into the cipher), tag; the
  // HMAC takes header and ciphertext from hash(). The ciphertext is deciphered before the HMAC is checked,
  // but nothing of it leaves this function and the padding is only looked at after the check, so a forged
  // token learns nothing.
  std::size_t pos = 0;
  auto consume = [&](const unsigned char* p, std::size_t n) {
    while (n > 0) {
      std::size_t take;
      if (pos < kHeaderSize) {
        take = std::min(n, kHeaderSize - pos);
        std::memcpy(header + pos, p, take);
        if (pos + take == kHeaderSize) {
          if (header[0] != kVersion) invalid_token("unknown version");
          if (EVP_DecryptInit_ex2(cipher, cipher_for(cipher), key.encryption(), header + 1 + kTimestampSize,
                                  nullptr) != 1) {
            openssl_failure("EVP_DecryptInit_ex2");
          }
        }
      } else if (pos < mac_start) {
        take = std::min(n, mac_start - pos);
        int produced = 0;
        if (EVP_DecryptUpdate(cipher, clear.get(), &produced, p, static_cast<int>(take)) != 1) {
          openssl_failure("EVP_DecryptUpdate");
        }
        plain.append(reinterpret_cast<const char*>(clear.get()), static_cast<std::size_t>(produced));
      } else {
        take = std::min(n, raw_size - pos);
        std::memcpy(tag + (pos - mac_start), p, take);
      }
      pos += take;
      p += take;
      n -= take;
    }
  };

  // Hashes what lies before the tag of the `n` bytes at `p`, which consume() has just taken (when a pipeline
  // runs, `p` is the slot from its last acquire()).
  auto hash = [&](const unsigned char* p, std::size_t n) {
    const std::size_t start = pos - n;
    const std::size_t k = start < mac_start ? std::min(n, mac_start - start) : 0;
    if (pipe) {
      pipe->submit(0, k);
    } else if (k > 0) {
      mac_update(mac, p, k);
    }
  };

  std::unique_ptr<unsigned char[]> own_piece;
  if (!pipe) own_piece = std::make_unique_for_overwrite<unsigned char[]>(piece_bytes);
  const std::size_t unpadded_chars = pad ? token.size() - 4 : token.size();
  for (std::size_t done = 0; done < unpadded_chars;) {
    const std::size_t n = std::min(std::min(kPieceChars, piece_bytes / 3 * 4), unpadded_chars - done);
    unsigned char* const piece = pipe ? pipe->acquire() : own_piece.get();
    if (!base64::decode_groups(base64::Alphabet::kUrl, token.data() + done, n, piece))
      invalid_token("not url-safe base64");
    consume(piece, n / 4 * 3);
    hash(piece, n / 4 * 3);
    done += n;
  }
  if (pad) {
    // One or two bytes of the tag, which is not hashed.
    unsigned char last[3];
    if (!base64::decode_padded_group(base64::Alphabet::kUrl, token.data() + unpadded_chars, pad, last)) {
      invalid_token("not url-safe base64");
    }
    consume(last, 3 - pad);
  }
  if (pipe) pipe->finish();

  unsigned char expected[kMacSize];
  mac_final(mac, expected);
  if (CRYPTO_memcmp(expected, tag, kMacSize) != 0) wrong_signature();

  int produced = 0;
  if (EVP_DecryptFinal_ex(cipher, clear.get(), &produced) != 1) invalid_token("bad padding");
  plain.append(reinterpret_cast<const char*>(clear.get()), static_cast<std::size_t>(produced));
  return plain;
}

std::string decrypt_data(std::string_view token, std::string_view key) {
  std::string plain = decrypt_binary(token, key);
  if (!unicode::is_valid_utf8(plain)) throw CryptoError("Decrypted data is not valid UTF-8 text");
  return plain;
}

}  // namespace kivo::crypto

namespace kivo::crypto {
namespace {

// Characters of a token read from its source at a time: whole base64 groups, decoded a piece at a time.
constexpr std::size_t kSourceChars = 4 * kPieceChars;

// Decodes the token's last, padded group at `at` (when `pad` says it has one) and hands its bytes to `take`.
template <typename Take>
void take_padded_group(const TokenSource& source, std::size_t at, std::size_t pad, Take&& take) {
  if (!pad) return;
  char group[4];
  unsigned char last[3];
  source.read_at(at, group, 4);
  if (!base64::decode_padded_group(base64::Alphabet::kUrl, group, pad, last))
    invalid_token("not url-safe base64");
  take(last, 3 - pad);
}

// Decodes the token in `source` from its start and hands its raw bytes, in order, to `take`.
template <typename Take>
void for_each_raw_piece(const TokenSource& source, std::size_t pad, Take&& take) {
  const std::size_t unpadded_chars = pad ? source.size() - 4 : source.size();
  auto chars = std::make_unique_for_overwrite<char[]>(kSourceChars);
  auto raw = std::make_unique_for_overwrite<unsigned char[]>(kSourceChars / 4 * 3);
  for (std::size_t done = 0; done < unpadded_chars;) {
    const std::size_t n = std::min(kSourceChars, unpadded_chars - done);
    source.read_at(done, chars.get(), n);
    if (!base64::decode_groups(base64::Alphabet::kUrl, chars.get(), n, raw.get()))
      invalid_token("not url-safe base64");
    take(raw.get(), n / 4 * 3);
    done += n;
  }
  take_padded_group(source, unpadded_chars, pad, take);
}

// for_each_raw_piece for the first reading of a large token, which also hashes the bytes before
// `mac_end`: each piece is decoded into a slot of `pipe` and hashed on its thread while the next is read
// and decoded. `take` sees every piece before it is handed over.
template <typename Take>
void for_each_raw_piece_hashed(const TokenSource& source, std::size_t pad, std::size_t mac_end,
                               MacPipeline& pipe, Take&& take) {
  const std::size_t unpadded_chars = pad ? source.size() - 4 : source.size();
  auto chars = std::make_unique_for_overwrite<char[]>(kSourceChars);
  std::size_t pos = 0;
  for (std::size_t done = 0; done < unpadded_chars;) {
    const std::size_t n = std::min(kSourceChars, unpadded_chars - done);
    source.read_at(done, chars.get(), n);
    for (std::size_t at = 0; at < n; at += kPieceChars) {
      const std::size_t m = std::min(kPieceChars, n - at);
      unsigned char* const slot = pipe.acquire();
      if (!base64::decode_groups(base64::Alphabet::kUrl, chars.get() + at, m, slot))
        invalid_token("not url-safe base64");
      const std::size_t raw = m / 4 * 3;
      take(slot, raw);
      pipe.submit(0, pos < mac_end ? std::min(raw, mac_end - pos) : 0);
      pos += raw;
    }
    done += n;
  }
  take_padded_group(source, unpadded_chars, pad, take);  // one or two bytes of the tag, not hashed
}

}  // namespace

struct PlaintextReader::State {
  State(std::shared_ptr<const TokenSource> src, std::string_view key_text)
      : source(std::move(src)), key(key_text) {}

  std::shared_ptr<const TokenSource> source;
  const Key key;
  std::size_t pad = 0;  // '=' characters at the token's end
  std::size_t unpadded_chars = 0;
  std::size_t mac_start = 0;  // raw offset of the tag
  std::uint64_t plain_size = 0;
  unsigned char header[kHeaderSize];

  // The second reading.
  CipherCtx cipher;
  std::size_t next_char = 0;  // the next character of the token to decode
  std::size_t raw_pos = 0;    // the raw offset that character starts
  std::unique_ptr<char[]> chars;
  std::unique_ptr<unsigned char[]> raw;
  std::unique_ptr<unsigned char[]> clear;  // deciphered, not yet handed out
  std::size_t clear_from = 0, clear_to = 0;
  std::uint64_t handed = 0;
  bool finished = false;

  // Deciphers the next piece of the token into `clear`; false when the whole token has been read.
  bool decipher_next();
};

PlaintextReader::PlaintextReader(std::shared_ptr<const TokenSource> source, std::string_view key_text)
    : state_(std::make_unique<State>(std::move(source), key_text)) {
  State& st = *state_;
  const TokenSource& src = *st.source;
  const std::size_t size = src.size();
  if (size == 0 || size % 4 != 0) invalid_token("not url-safe base64");
  char end[2];
  src.read_at(size - 2, end, 2);
  st.pad = end[1] != '=' ? 0 : end[0] == '=' ? 2 : 1;
  st.unpadded_chars = st.pad ? size - 4 : size;
  const std::size_t raw_size = size / 4 * 3 - st.pad;
  if (raw_size < kMinTokenSize) invalid_token("too short");
  const std::size_t cipher_size = raw_size - kHeaderSize - kMacSize;
  if (cipher_size % kBlockSize != 0) invalid_token("ciphertext is not whole blocks");
  st.mac_start = kHeaderSize + cipher_size;

  // First reading: the HMAC over header and ciphertext, against the tag at the end. The last two blocks
  // before the tag (the last ciphertext block and the one it is chained to, the IV for a one-block token)
  // are kept to learn the padding, and so the plaintext's length, before anything is deciphered.
  unsigned char tag[kMacSize];
  unsigned char tail[2 * kBlockSize];
  const std::size_t tail_start = st.mac_start - 2 * kBlockSize;
  {
    MacCtx mac = new_hmac(st.key);
    std::size_t pos = 0;
    // Copies the part of the piece [pos, pos + n) that lies in [begin, end) to `to` + (offset - begin).
    auto overlap = [&](const unsigned char* p, std::size_t n, std::size_t begin, std::size_t end, auto&& to) {
      const std::size_t from = std::max(pos, begin);
      const std::size_t until = std::min(pos + n, end);
      if (from < until) to(p + (from - pos), until - from, from - begin);
    };
    // The parts of each piece that are kept; `hash` also takes the bytes before the tag into the HMAC.
    auto keep = [&](const unsigned char* p, std::size_t n, bool hash) {
      overlap(p, n, 0, kHeaderSize, [&](const unsigned char* q, std::size_t k, std::size_t at) {
        std::memcpy(st.header + at, q, k);
      });
      if (hash) {
        overlap(p, n, 0, st.mac_start,
                [&](const unsigned char* q, std::size_t k, std::size_t) { mac_update(mac.get(), q, k); });
      }
      overlap(p, n, tail_start, st.mac_start,
              [&](const unsigned char* q, std::size_t k, std::size_t at) { std::memcpy(tail + at, q, k); });
      overlap(p, n, st.mac_start, raw_size,
              [&](const unsigned char* q, std::size_t k, std::size_t at) { std::memcpy(tag + at, q, k); });
      pos += n;
    };
    if (cipher_size >= kPipelineFrom) {
      // The HMAC, which the first byte waits for, on a thread of its own beside reading and decoding.
      MacPipeline pipe(mac.get());
      for_each_raw_piece_hashed(src, st.pad, st.mac_start, pipe,
                                [&](const unsigned char* p, std::size_t n) { keep(p, n, false); });
      pipe.finish();
    } else {
      for_each_raw_piece(src, st.pad, [&](const unsigned char* p, std::size_t n) { keep(p, n, true); });
    }
    if (st.header[0] != kVersion) invalid_token("unknown version");
    unsigned char expected[kMacSize];
    mac_final(mac.get(), expected);
    if (CRYPTO_memcmp(expected, tag, kMacSize) != 0) wrong_signature();
  }

  // The last block alone, without padding removed: its last byte says how much padding there is.
  {
    CipherCtx last = new_cipher_ctx();
    if (EVP_DecryptInit_ex2(last.get(), algorithms().aes_128_cbc, st.key.encryption(), tail, nullptr) != 1)
      openssl_failure("EVP_DecryptInit_ex2");
    EVP_CIPHER_CTX_set_padding(last.get(), 0);
    unsigned char block[2 * kBlockSize];
    int produced = 0;
    if (EVP_DecryptUpdate(last.get(), block, &produced, tail + kBlockSize, kBlockSize) != 1 ||
        produced != static_cast<int>(kBlockSize)) {
      openssl_failure("EVP_DecryptUpdate");
    }
    const unsigned padding = block[kBlockSize - 1];
    bool valid = padding >= 1 && padding <= kBlockSize;
    for (std::size_t i = kBlockSize - (valid ? padding : 0); i < kBlockSize; ++i)
      valid &= block[i] == padding;
    OPENSSL_cleanse(block, sizeof block);
    if (!valid) invalid_token("bad padding");
    st.plain_size = cipher_size - padding;
  }

  st.cipher = new_cipher_ctx();
  if (EVP_DecryptInit_ex2(st.cipher.get(), algorithms().aes_128_cbc, st.key.encryption(),
                          st.header + 1 + kTimestampSize, nullptr) != 1) {
    openssl_failure("EVP_DecryptInit_ex2");
  }
  const std::size_t piece_chars = std::min(kSourceChars, st.unpadded_chars + 4);
  st.chars = std::make_unique_for_overwrite<char[]>(piece_chars);
  st.raw = std::make_unique_for_overwrite<unsigned char[]>(piece_chars / 4 * 3);
  st.clear = std::make_unique_for_overwrite<unsigned char[]>(piece_chars / 4 * 3 + kBlockSize);
}

PlaintextReader::~PlaintextReader() {
  if (state_ && state_->clear) OPENSSL_cleanse(state_->clear.get(), state_->clear_to);
}

std::uint64_t PlaintextReader::size() const { return state_->plain_size; }

bool PlaintextReader::State::decipher_next() {
  clear_from = clear_to = 0;
  std::size_t n_raw = 0;
  if (next_char < unpadded_chars) {
    const std::size_t n = std::min(kSourceChars, unpadded_chars - next_char);
    source->read_at(next_char, chars.get(), n);
    if (!base64::decode_groups(base64::Alphabet::kUrl, chars.get(), n, raw.get()))
      invalid_token("not url-safe base64");
    next_char += n;
    n_raw = n / 4 * 3;
  } else if (pad && next_char == unpadded_chars) {
    char group[4];
    source->read_at(unpadded_chars, group, 4);
    if (!base64::decode_padded_group(base64::Alphabet::kUrl, group, pad, raw.get()))
      invalid_token("not url-safe base64");
    next_char += 4;
    n_raw = 3 - pad;
  } else {
    return false;
  }
  const std::size_t from = std::max(raw_pos, kHeaderSize);
  const std::size_t to = std::min(raw_pos + n_raw, mac_start);
  if (from < to) {
    int produced = 0;
    if (EVP_DecryptUpdate(cipher.get(), clear.get(), &produced, raw.get() + (from - raw_pos),
                          static_cast<int>(to - from)) != 1) {
      openssl_failure("EVP_DecryptUpdate");
    }
    clear_to = static_cast<std::size_t>(produced);
  }
  raw_pos += n_raw;
  return true;
}

std::size_t PlaintextReader::read(char* out, std::size_t max) {
  State& st = *state_;
  std::size_t given = 0;
  while (given < max) {
    if (st.clear_from == st.clear_to) {
      if (st.finished) break;
      if (!st.decipher_next()) {
        int produced = 0;
        if (EVP_DecryptFinal_ex(st.cipher.get(), st.clear.get(), &produced) != 1)
          invalid_token("bad padding");
        st.clear_from = 0;
        st.clear_to = static_cast<std::size_t>(produced);
        st.finished = true;
      }
      continue;
    }
    const std::size_t n = std::min(max - given, st.clear_to - st.clear_from);
    std::memcpy(out + given, st.clear.get() + st.clear_from, n);
    st.clear_from += n;
    given += n;
  }
  st.handed += given;
  if (st.handed > st.plain_size || (given < max && st.handed != st.plain_size))
    throw CryptoError("Invalid token: it changed while it was read");
  return given;
}

std::string decrypt_binary_verified(const TokenSource& source, std::string_view key_text) {
  // The caller's source, lent for this call only.
  PlaintextReader reader(std::shared_ptr<const TokenSource>(std::shared_ptr<void>(), &source), key_text);
  std::string plain;
  reserve_populated(plain, static_cast<std::size_t>(reader.size()));
  plain.resize(static_cast<std::size_t>(reader.size()));
  std::size_t have = 0;
  while (have < plain.size()) {
    const std::size_t n = reader.read(plain.data() + have, plain.size() - have);
    if (n == 0) break;
    have += n;
  }
  char extra;
  if (have != plain.size() || reader.read(&extra, 1) != 0)
    throw CryptoError("Invalid token: it changed while it was read");
  return plain;
}

}  // namespace kivo::crypto
