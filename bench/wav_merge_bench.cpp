// Merging ten PCM WAV segments of 20 MiB each, beside a plain memcpy of the same sample bytes into a fresh
// buffer (what the merge must do at least) and into a buffer already in memory.
//
//   wav_merge_bench                 timings (Google Benchmark flags accepted)
//   wav_merge_bench --peak-memory   peak resident memory of one merge, against the segments and the result
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/wav.h"

namespace {

constexpr std::size_t kSegments = 10;
constexpr std::size_t kSegmentBytes = 20u << 20;

using Bytes = std::vector<std::uint8_t>;

Bytes make_segment(std::size_t index) {
  std::string error;
  const std::size_t data = kSegmentBytes - kivo::wav::kHeaderSize;
  auto header = kivo::wav::header(kivo::wav::Format{1, 16000, 2}, data, &error);
  Bytes b(header->begin(), header->end());
  b.resize(kSegmentBytes);
  for (std::size_t i = kivo::wav::kHeaderSize; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(i * 31 + index);
  return b;
}

struct Segments {
  std::vector<Bytes> bytes;
  std::vector<std::span<const std::uint8_t>> views;
  Segments() {
    for (std::size_t i = 0; i < kSegments; ++i) bytes.push_back(make_segment(i));
    views.assign(bytes.begin(), bytes.end());
  }
};

const Segments& segments() {
  static const Segments s;
  return s;
}

constexpr std::size_t kTotalData = kSegments * (kSegmentBytes - kivo::wav::kHeaderSize);

void BM_Merge(benchmark::State& state) {
  const Segments& s = segments();
  for (auto _ : state) {
    kivo::wav::MergeResult m = kivo::wav::merge(s.views);
    if (!m.file) state.SkipWithError(m.error.c_str());
    benchmark::DoNotOptimize(m.file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalData));
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFresh(benchmark::State& state) {
  const Segments& s = segments();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kTotalData + kivo::wav::kHeaderSize]);
    std::uint8_t* p = out.get() + kivo::wav::kHeaderSize;
    for (const Bytes& b : s.bytes) {
      std::memcpy(p, b.data() + kivo::wav::kHeaderSize, b.size() - kivo::wav::kHeaderSize);
      p += b.size() - kivo::wav::kHeaderSize;
    }
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalData));
}
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyWarm(benchmark::State& state) {
  const Segments& s = segments();
  Bytes out(kTotalData + kivo::wav::kHeaderSize, 1);
  for (auto _ : state) {
    std::uint8_t* p = out.data() + kivo::wav::kHeaderSize;
    for (const Bytes& b : s.bytes) {
      std::memcpy(p, b.data() + kivo::wav::kHeaderSize, b.size() - kivo::wav::kHeaderSize);
      p += b.size() - kivo::wav::kHeaderSize;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalData));
}
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// kB value of `field` in /proc/self/status.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stol(line.substr(n + 1));
  return -1;
}

int peak_memory() {
  const long base = status_kb("VmRSS");
  const Segments& s = segments();
  const long with_segments = status_kb("VmRSS");
  const long hwm_before = status_kb("VmHWM");
  kivo::wav::MergeResult m = kivo::wav::merge(s.views);
  if (!m.file) {
    std::fprintf(stderr, "merge failed: %s\n", m.error.c_str());
    return 1;
  }
  const long hwm = status_kb("VmHWM");
  const double mib = 1024.0;
  const double segments_mib = kSegments * kSegmentBytes / (1024.0 * 1024.0);
  const double result_mib = m.file->size() / (1024.0 * 1024.0);
  std::printf("segments:                 %.1f MiB (resident growth %.1f MiB)\n", segments_mib,
              (with_segments - base) / mib);
  std::printf("result:                   %.1f MiB\n", result_mib);
  std::printf("peak before the merge:    %.1f MiB\n", hwm_before / mib);
  std::printf("peak after the merge:     %.1f MiB\n", hwm / mib);
  std::printf("peak growth of the merge: %.1f MiB (result %.1f MiB)\n", (hwm - with_segments) / mib,
              result_mib);
  std::printf("peak over start:          %.1f MiB (segments + result = %.1f MiB)\n", (hwm - base) / mib,
              segments_mib + result_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peak-memory") == 0) return peak_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
