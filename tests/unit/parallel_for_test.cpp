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

// A loop's body may run loops of its own (a recording checked among other files deciphers its pieces
// side by side): every index of every inner loop runs once, and nothing waits forever.
TEST(ParallelFor, LoopsInsideALoopFinish) {
  constexpr std::size_t kOuter = 64, kInner = 300;
  std::vector<std::atomic<int>> seen(kOuter * kInner);
  parallel_for(kOuter, 1, [&](std::size_t o) {
    parallel_for(kInner, 1 + o % 4, [&](std::size_t i) { seen[o * kInner + i].fetch_add(1); });
  });
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "at " << i;
}

// Short loops in quick succession from several callers, as the pieces of recordings played back at once
// are: each sees all of its own indexes done when it returns, whichever helpers are awake or asleep.
TEST(ParallelFor, ShortLoopsInQuickSuccessionEachFinishWhole) {
  constexpr std::size_t kCallers = 4, kLoops = 3000;
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t l = 0; l < kLoops; ++l) {
        const std::size_t runs = 2 + (l + c) % 15;
        std::vector<int> out(runs, 0);
        parallel_for(runs, 1, [&](std::size_t i) { out[i] = static_cast<int>(i + 1); });
        for (std::size_t i = 0; i < runs; ++i) wrong += out[i] != static_cast<int>(i + 1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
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
