// The work of a search against the size of what it is given, each beside the way it was done before:
//   LocalParser/N      the local query parser over N distinct words (its duplicate removal once scanned
//                      the list for every word); Google Benchmark's fit of the growth is printed as BigO
//   KeywordMatch/M     a keyword of M bytes that never occurs, over 5 MB of tags that nearly hold it at
//                      every place, beside FindPeer/M, the library's find over the same text
//
//   search_work_bench    (Google Benchmark flags accepted)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "records_api/keyword_match.h"
#include "records_api/nl_query.h"

namespace {

std::string distinct_words(std::size_t n) {
  std::string q;
  for (std::size_t i = 0; i < n; ++i) q.append("w").append(std::to_string(i)).append(" ");
  return q;
}

void LocalParser(benchmark::State& state) {
  const std::string query = distinct_words(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::records_api::_parse_nl_query_local(query, 2027));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(LocalParser)->RangeMultiplier(2)->Range(10000, 40000)->Complexity()->Unit(benchmark::kMillisecond);

constexpr std::size_t kTextBytes = 5 * 1000 * 1000;

// "aaa...ab": at every place of a text of 'a's the whole keyword but its last byte matches.
std::string near_miss(std::size_t bytes) { return std::string(bytes - 1, 'a') + "b"; }

void KeywordMatch(benchmark::State& state) {
  const kivo::crypto::KeyRing keys("");  // the tags are searched before anything would be decrypted
  kivo::db::SessionRow row;
  row.tags = std::string(kTextBytes, 'a');
  const std::vector<std::string> keywords{near_miss(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state)
    benchmark::DoNotOptimize(kivo::records_api::contains_keywords("/nonexistent", row, keywords, keys));
}
BENCHMARK(KeywordMatch)->Arg(2048)->Arg(32768)->Unit(benchmark::kMillisecond);

void FindPeer(benchmark::State& state) {
  const std::string text(kTextBytes, 'a');
  const std::string keyword = near_miss(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(text.find(keyword));
}
BENCHMARK(FindPeer)->Arg(2048)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
