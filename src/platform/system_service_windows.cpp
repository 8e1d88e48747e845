// The service control manager calls the control handler on the thread that runs the dispatcher (main's),
// and ServiceMain on a thread of its own, where the server serves. The handler only reports and hands the
// stop to the stop handling; the stop itself runs on the stopping thread and ends the process through
// end_process, which reports the service stopped first. While the stop waits for running work, a ticker
// moves the stop's checkpoint on every second, so the manager sees progress rather than a hung service.
#include "platform/system_service_windows.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/stop_signals_windows.h"
#include "platform/system_service.h"

namespace kivo::platform {

ControlAnswer answer_control(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return {NO_ERROR, "service stop"};
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      return {NO_ERROR, "shutdown"};
    case SERVICE_CONTROL_INTERROGATE:
      return {NO_ERROR, nullptr};
  }
  return {ERROR_CALL_NOT_IMPLEMENTED, nullptr};
}

ServiceStatusReports::ServiceStatusReports(std::function<void(const SERVICE_STATUS&)> report)
    : report_(std::move(report)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

void ServiceStatusReports::send() { report_(status_); }

void ServiceStatusReports::starting() {
  std::lock_guard lock(mutex_);
  if (status_.dwCurrentState != SERVICE_STOPPED || status_.dwCheckPoint != 0) return;
  status_.dwCurrentState = SERVICE_START_PENDING;
  status_.dwControlsAccepted = 0;
  status_.dwCheckPoint = 1;
  status_.dwWaitHint = kStartWaitHintMs;
  send();
}

void ServiceStatusReports::running() {
  std::lock_guard lock(mutex_);
  if (status_.dwCurrentState != SERVICE_START_PENDING) return;
  status_.dwCurrentState = SERVICE_RUNNING;
  status_.dwControlsAccepted = kAccepted;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  send();
}

bool ServiceStatusReports::stopping() {
  std::lock_guard lock(mutex_);
  if (status_.dwCurrentState == SERVICE_STOPPED) return false;
  if (status_.dwCurrentState != SERVICE_STOP_PENDING) {
    status_.dwCurrentState = SERVICE_STOP_PENDING;
    status_.dwCheckPoint = 0;
  }
  // A stop asked for again finds the first one under way: nothing more is accepted.
  status_.dwControlsAccepted = 0;
  ++status_.dwCheckPoint;
  status_.dwWaitHint = kStopWaitHintMs;
  send();
  return true;
}

void ServiceStatusReports::stopped(int exit_status) {
  std::lock_guard lock(mutex_);
  if (status_.dwCurrentState == SERVICE_STOPPED) return;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = 0;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  status_.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = exit_status == 0 ? 0 : static_cast<DWORD>(exit_status);
  send();
}

void ServiceStatusReports::again() {
  std::lock_guard lock(mutex_);
  send();
}

namespace {

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::unique_ptr<ServiceStatusReports> reports;  // set in ServiceMain before the control handler is
const std::function<int()>* serve_function = nullptr;
std::atomic<int> exit_status{0};
std::atomic<bool> ticking{false};

void tick_while_stopping() {
  if (ticking.exchange(true)) return;
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!reports->stopping()) return;
    }
  }).detach();
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  const ControlAnswer answer = answer_control(control);
  if (answer.stop_name != nullptr) {
    if (reports->stopping()) tick_while_stopping();
    request_stop(answer.stop_name);
  } else if (answer.result == NO_ERROR) {
    reports->again();
  }
  return answer.result;
}

void WINAPI service_main(DWORD, LPWSTR* names) {
  reports = std::make_unique<ServiceStatusReports>([](const SERVICE_STATUS& status) {
    SERVICE_STATUS copy = status;
    if (SERVICE_STATUS_HANDLE handle = status_handle.load()) SetServiceStatus(handle, &copy);
  });
  status_handle = RegisterServiceCtrlHandlerExW(names != nullptr && names[0] != nullptr ? names[0] : L"",
                                                on_control, nullptr);
  if (status_handle.load() == nullptr) {
    exit_status = 1;
    return;
  }
  reports->starting();
  const int status = (*serve_function)();
  exit_status = status;
  reports->stopped(status);
}

}  // namespace

int run_as_service(const std::function<int()>& serve) {
  take_stop_requests_as_service();
  serve_function = &serve;
  // A service of its own process: the manager starts it whatever name it was registered under.
  wchar_t name[] = L"kivo-server";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fputs(
          "kivo-server: the service command is for the service control manager, which runs it once it is "
          "registered as a service (sc create); to serve from this console, start kivo-server without it\n",
          stderr);
    } else {
      std::fprintf(stderr, "kivo-server: cannot reach the service control manager (error %lu)\n", error);
    }
    return 2;
  }
  return exit_status;
}

void report_serving() {
  if (reports) reports->running();
}

void end_process(int status) {
  exit_status = status;
  if (reports) reports->stopped(status);
  std::_Exit(status);
}

}  // namespace kivo::platform
