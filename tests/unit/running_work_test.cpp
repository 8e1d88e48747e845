// The record writes a stop lets finish: tickets, the refusal after a stop, and the wait with its limit.
#include "platform/running_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(RunningWork, AStopWaitsForRunningWorkAndRefusesNewWork) {
  RunningWork work;
  std::optional<RunningWork::Ticket> running = work.begin();
  ASSERT_TRUE(running);
  {
    std::optional<RunningWork::Ticket> brief = work.begin();
    EXPECT_EQ(work.running(), 2u);
  }
  EXPECT_EQ(work.running(), 1u);

  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    running.reset();
  });
  EXPECT_EQ(work.stop_and_wait(60s), 0u);
  finisher.join();
  EXPECT_FALSE(work.begin());
  EXPECT_EQ(work.running(), 0u);
}

TEST(RunningWork, WorkPastTheLimitIsCountedAndStillEndsCleanly) {
  RunningWork work;
  std::optional<RunningWork::Ticket> stuck = work.begin();
  RunningWork::Ticket moved = std::move(*stuck);
  stuck.reset();  // the moved-from ticket holds nothing
  EXPECT_EQ(work.stop_and_wait(10ms), 1u);
  EXPECT_FALSE(work.begin());
  moved = RunningWork::Ticket(nullptr);  // gives the stuck ticket back
  EXPECT_EQ(work.running(), 0u);
}

}  // namespace
}  // namespace kivo
