// Playback of a 200 MiB recording from its file, beside the machine's own HMAC-SHA256 and AES-128-CBC
// decryption over the same ciphertext. Playback must verify the whole file before its first byte, so its
// floor is one HMAC pass (BM_HmacPass); verify-then-decrypt at the machine's limit is that pass and one
// decryption pass (BM_CbcDecryptPass). bench/fernet_speed.sh prints the ratios:
//   first byte: BM_PlaybackFirstByte / BM_HmacPass
//   last byte:  BM_PlaybackLastByte / (BM_HmacPass + BM_CbcDecryptPass)
// The file is read back from the page cache, as a recording played soon after it was saved is.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "crypto_utils/fernet.h"
#include "crypto_utils/key_ring.h"
#include "crypto_utils/record_files.h"
#include "platform/base64.h"

namespace {

constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::size_t kRecordingBytes = std::size_t{200} << 20;
// What the playback route takes from the reader at a time.
constexpr std::size_t kSendPiece = 256 * 1024;

struct Recording {
  std::filesystem::path path;
  std::string raw;  // the token's bytes, for the reference passes
  ~Recording() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const Recording& recording() {
  static const auto made = [] {
    auto r = std::make_unique<Recording>();
    std::string data(kRecordingBytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    const std::string token = kivo::crypto::encrypt_data(data, kKey);
    r->path =
        std::filesystem::temp_directory_path() / ("playback_bench_" + std::to_string(::getpid()) + ".enc");
    std::ofstream(r->path, std::ios::binary).write(token.data(), static_cast<std::streamsize>(token.size()));
    r->raw = *kivo::base64::decode_url(token);
    return r;
  }();
  return *made;
}

const kivo::crypto::KeyRing& keys() {
  static const kivo::crypto::KeyRing ring{std::string(kKey)};
  return ring;
}

void BM_PlaybackFirstByte(benchmark::State& state) {
  const Recording& r = recording();
  char first[1];
  for (auto _ : state) {
    auto reader = kivo::records::open_recording(r.path, keys());
    benchmark::DoNotOptimize(reader->read(first, 1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

void BM_PlaybackLastByte(benchmark::State& state) {
  const Recording& r = recording();
  auto piece = std::make_unique<char[]>(kSendPiece);
  for (auto _ : state) {
    auto reader = kivo::records::open_recording(r.path, keys());
    while (reader->read(piece.get(), kSendPiece) > 0) benchmark::DoNotOptimize(piece.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

// The raw ciphertext: after the version, time and IV, before the tag.
constexpr std::size_t kHeader = 25, kTag = 32;

void BM_HmacPass(benchmark::State& state) {
  const Recording& r = recording();
  unsigned char mac[32];
  std::size_t len = 0;
  const auto* raw = reinterpret_cast<const unsigned char*>(r.raw.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, raw, 16, raw,
                                       r.raw.size() - kTag, mac, 32, &len));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

void BM_CbcDecryptPass(benchmark::State& state) {
  const Recording& r = recording();
  const auto* raw = reinterpret_cast<const unsigned char*>(r.raw.data());
  const std::size_t n = r.raw.size() - kHeader - kTag;
  auto out = std::make_unique<unsigned char[]>(kSendPiece + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, raw, raw + 9);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Into a buffer that stays in cache, as openssl speed does: the limit, not the memory's speed.
    for (std::size_t at = 0; at < n; at += kSendPiece) {
      int produced = 0;
      EVP_DecryptUpdate(ctx, out.get(), &produced, raw + kHeader + at,
                        static_cast<int>(std::min(kSendPiece, n - at)));
      benchmark::DoNotOptimize(out.get());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

BENCHMARK(BM_HmacPass)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CbcDecryptPass)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_PlaybackFirstByte)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_PlaybackLastByte)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
