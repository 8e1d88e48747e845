// Work that must grow only with its input, each beside the way it was done before or the library's peer:
//   ParseManyKeys/N      parse_json of one map with N distinct keys; beside OrderedLibrary/N, nlohmann's
//                        own parse into the same ordered maps (which searched every map member by member),
//                        and MapLibrary/N, nlohmann's parse into std::map. BigO shows each one's growth.
//   AutoTags/M           the auto-tags of an M MiB transcript that holds no keyword (nothing ends the scan
//                        early); beside EachKeyword/M, one search of the text per keyword
//
//   text_work_bench    (Google Benchmark flags accepted)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "live/session_saving.h"
#include "live/tag_keywords.h"
#include "platform/json.h"

namespace {

std::string many_keys(std::size_t n) {
  std::string doc = "{";
  for (std::size_t i = 0; i < n; ++i) doc.append("\"k").append(std::to_string(i)).append("\": 1,");
  doc.back() = '}';
  return doc;
}

void ParseManyKeys(benchmark::State& state) {
  const std::string doc = many_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::parse_json(doc));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ParseManyKeys)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void OrderedLibrary(benchmark::State& state) {
  const std::string doc = many_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::Json::parse(doc));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(OrderedLibrary)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void MapLibrary(benchmark::State& state) {
  const std::string doc = many_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(MapLibrary)->RangeMultiplier(2)->Range(12500, 100000)->Complexity()->Unit(benchmark::kMillisecond);

// Korean text and Latin letters in which no keyword occurs.
std::string transcript(std::size_t mib) {
  const std::string_view filler = "환자분께서 오늘 오전에 오셨고 다음 주에 다시 오기로 하셨습니다 ok ";
  std::string text;
  while (text.size() < mib * 1024 * 1024) text.append(filler);
  return text;
}

void AutoTags(benchmark::State& state) {
  const std::string text = transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::live::auto_tags(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(AutoTags)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void EachKeyword(benchmark::State& state) {
  const std::string text = transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string tags;
    for (std::string_view keyword : kivo::live::TAG_KEYWORDS)
      if (text.find(keyword) != std::string::npos) tags.append(keyword).append(",");
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(EachKeyword)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
