// A second stop request: at a console it is an impatient user's second Ctrl-C and ends the process at
// once; in a service it is the manager asking again (a stop, then the system's shutdown) and must not cut
// off the saves the first stop is waiting for. Each case runs in a process of its own, as the stop
// handling is the process's.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/stop_signals.h"
#include "platform/stop_signals_windows.h"

namespace kivo::platform {
namespace {

std::atomic<bool> second_asked{false};

// Exits 7 when the stop ran once, under the first request's name, after the second request came back.
[[noreturn]] void ask_twice(bool as_service) {
  if (as_service) take_stop_requests_as_service();
  handle_stop_requests([](const std::string& name) {
    while (!second_asked) Sleep(10);
    std::_Exit(name == "service stop" ? 7 : 8);
  });
  request_stop("service stop");
  request_stop("shutdown");
  second_asked = true;
  Sleep(INFINITE);
  std::abort();
}

TEST(StopRequestsWindows, ASecondRequestEndsAConsoleServerAtOnceButNotAService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool as_service;
    int exit_code;
  };
  for (const Case c : {Case{true, 7}, Case{false, 1}}) {
    SCOPED_TRACE(c.as_service ? "service" : "console");
    EXPECT_EXIT(ask_twice(c.as_service), testing::ExitedWithCode(c.exit_code), "");
  }
}

}  // namespace
}  // namespace kivo::platform
