// The console's control events: Ctrl-C and Ctrl-Break, the console window closed, the user logging off and
// the system shutting down. The handler runs on a thread the system makes for it; the first event wakes
// the stopping thread, and for the events after which the system ends the process once the handler returns
// (close, log-off, shutdown), the handler waits for the stop instead of returning. A later event ends the
// process at once.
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
std::atomic<DWORD> first_event{0};
HANDLE wake = nullptr;  // set before the handler is installed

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
  if (requests.fetch_add(1) == 0) {
    first_event = event;
    SetEvent(wake);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      Sleep(INFINITE);  // the stop ends the process
    }
    return TRUE;
  }
  std::_Exit(1);
}

}  // namespace

void handle_stop_requests(std::function<void(const std::string& name)> on_stop) {
  wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) throw std::runtime_error("cannot watch for stop requests: no event");
  std::thread([on_stop = std::move(on_stop)] {
    WaitForSingleObject(wake, INFINITE);
    on_stop(event_name(first_event));
  }).detach();
  if (!SetConsoleCtrlHandler(on_event, TRUE)) {
    throw std::runtime_error("cannot watch for stop requests: " + std::to_string(GetLastError()));
  }
}

}  // namespace kivo::platform
