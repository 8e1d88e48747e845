// Fernet encryption and decryption speed for a short text, a long transcript and a recording-sized input.
// bench/fernet_speed.sh sets these figures beside the machine's own AES-128-CBC and SHA-256 limits.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto_utils/fernet.h"

namespace {

constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_FernetEncrypt(benchmark::State& state) {
  const std::string data = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::crypto::encrypt_data(data, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_FernetDecrypt(benchmark::State& state) {
  const std::string token =
      kivo::crypto::encrypt_data(payload(static_cast<std::size_t>(state.range(0))), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(kivo::crypto::decrypt_binary(token, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Reference: a fresh buffer of a 64 MiB plaintext's token size, written once. Every call above pays this for
// its result; `openssl speed` does not, as it reuses its buffers.
void BM_FreshBuffer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) / 3 * 4;
  for (auto _ : state) {
    std::string s;
    s.resize(size);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_FernetEncrypt)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FernetDecrypt)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshBuffer)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
