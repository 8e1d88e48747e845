// The console's control events: Ctrl-C and Ctrl-Break, the console window closed, the user logging off and
// the system shutting down; and, when the process runs as a service, the service control manager's stop
// (system_service_windows.cpp). The console handler runs on a thread the system makes for it; the first
// request wakes the stopping thread, and for the events after which the system ends the process once the
// handler returns (close, log-off, shutdown), the handler waits for the stop instead of returning. A later
// request ends the process at once, except in a service, where the manager may well ask twice (a stop,
// then the shutdown) and nobody is at a console to be impatient.
#include "platform/stop_signals_windows.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/stop_signals.h"

namespace kivo::platform {
namespace {

std::atomic<int> requests{0};
std::atomic<const char*> first_name{nullptr};
std::atomic<bool> as_service{false};

// Made at the first use, so that a request that comes before the stop is in place is kept for it.
HANDLE wake_event() {
  static const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return wake;
}

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
  }
  return "console event";
}

BOOL WINAPI on_event(DWORD event) {
  // A service outlives the sessions of the users who log on and off; its handler sees every one's log-off.
  if (as_service && event == CTRL_LOGOFF_EVENT) return TRUE;
  request_stop(event_name(event));
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);  // the stop ends the process
  }
  return TRUE;
}

}  // namespace

void take_stop_requests_as_service() { as_service = true; }

void request_stop(const char* name) {
  if (requests.fetch_add(1) == 0) {
    first_name = name;
    SetEvent(wake_event());
    return;
  }
  if (!as_service) std::_Exit(1);
}

void handle_stop_requests(std::function<void(const std::string& name)> on_stop) {
  const HANDLE wake = wake_event();
  if (wake == nullptr) throw std::runtime_error("cannot watch for stop requests: no event");
  std::thread([wake, on_stop = std::move(on_stop)] {
    WaitForSingleObject(wake, INFINITE);
    on_stop(first_name.load());
  }).detach();
  if (!SetConsoleCtrlHandler(on_event, TRUE)) {
    throw std::runtime_error("cannot watch for stop requests: " + std::to_string(GetLastError()));
  }
}

}  // namespace kivo::platform
