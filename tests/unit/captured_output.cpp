#include "captured_output.h"

#include <cstdio>
#include <thread>

namespace kivo::testing {

bool captured_so_far_shows(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::fflush(stdout);
    if (captured_so_far().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kivo::testing
