// A thread_local list, whose destructor runs the clean-ups: sound where the runtime keeps thread_local
// storage until its destructors have run.
#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace kivo::platform {
namespace {

struct CleanUps {
  std::vector<std::pair<void (*)(void*), void*>> steps;
  ~CleanUps() {
    for (const auto& [clean_up, data] : steps) clean_up(data);
  }
};

}  // namespace

void at_thread_exit(void (*clean_up)(void*), void* data) {
  thread_local CleanUps clean_ups;
  clean_ups.steps.emplace_back(clean_up, data);
}

}  // namespace kivo::platform
