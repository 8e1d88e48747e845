#include "platform/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

TEST(ParallelFor, EveryIndexOnceForEveryCountAndGrain) {
  for (std::size_t count : {0u, 1u, 7u, 64u, 1000u, 4099u}) {
    for (std::size_t grain : {0u, 1u, 3u, 16u, 5000u}) {
      std::vector<std::atomic<int>> seen(count);
      parallel_for(count, grain, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(seen[i].load(), 1) << count << "/" << grain << " at " << i;
    }
  }
}

TEST(ParallelFor, ConcurrentLoopsEachFinishTheirOwnWork) {
  constexpr std::size_t kLoops = 8;
  constexpr std::size_t kCount = 20000;
  std::vector<std::vector<int>> out(kLoops, std::vector<int>(kCount, 0));
  std::vector<std::thread> callers;
  for (std::size_t l = 0; l < kLoops; ++l) {
    callers.emplace_back(
        [&, l] { parallel_for(kCount, 8, [&](std::size_t i) { out[l][i] = static_cast<int>(i + l); }); });
  }
  for (auto& t : callers) t.join();
  for (std::size_t l = 0; l < kLoops; ++l)
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(out[l][i], static_cast<int>(i + l));
}

TEST(ParallelFor, AThrowingCallIsRethrownAfterTheOthersRan) {
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(parallel_for(1000, 10,
                            [&](std::size_t i) {
                              ran.fetch_add(1);
                              if (i == 500) throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  // Only the rest of the throwing run is skipped.
  EXPECT_GE(ran.load(), 1000u - 9u);
  EXPECT_GE(parallel_width(), 1u);
}

}  // namespace
}  // namespace kivo
