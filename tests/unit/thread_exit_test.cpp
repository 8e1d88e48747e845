#include "platform/thread_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

struct Step {
  std::vector<std::string>* done;
  std::string name;
};

void record(void* data) {
  auto* step = static_cast<Step*>(data);
  step->done->push_back(step->name);
}

TEST(ThreadExitTest, CleanUpsRunWhenTheirThreadEndsInTheOrderGiven) {
  std::vector<std::string> done;
  Step first{&done, "first"};
  Step second{&done, "second"};
  std::thread([&] {
    at_thread_exit(&record, &first);
    at_thread_exit(&record, &second);
    EXPECT_TRUE(done.empty());
  }).join();
  EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));

  // Another thread's end runs only its own.
  Step third{&done, "third"};
  std::thread([&] { at_thread_exit(&record, &third); }).join();
  EXPECT_EQ(done, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace kivo::platform
