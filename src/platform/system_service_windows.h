// The parts of the Windows service form that decide rather than call the system: what a control code
// asks for, and the statuses the manager is told along the way. Kept apart so that they can be tested
// without a service control manager.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>

namespace kivo::platform {

// How the control handler answers `control`: its return value for the manager, and the name of the stop
// it starts (nullptr: none).
struct ControlAnswer {
  DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
  const char* stop_name = nullptr;
};
ControlAnswer answer_control(DWORD control);

// What the manager is told of the service's state, in order: starting, running, stopping (with a
// checkpoint that moves while running work finishes), stopped with an exit code. Each step is handed to
// `report` whole; once stopped, nothing more is reported. Any thread.
class ServiceStatusReports {
 public:
  // How long the manager is told to wait before it hears more: while start-up opens the data directory
  // and its database, and between two checkpoints of the stop.
  static constexpr DWORD kStartWaitHintMs = 30000;
  static constexpr DWORD kStopWaitHintMs = 5000;
  static constexpr DWORD kAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

  explicit ServiceStatusReports(std::function<void(const SERVICE_STATUS&)> report);

  void starting();
  void running();
  // The first call turns the state to stopping; every later one moves the checkpoint on. Answers false
  // once stopped.
  bool stopping();
  // `exit_status` is the process's: 0 is a clean stop, anything else the service's own exit code.
  void stopped(int exit_status);
  // The current state again (the manager's interrogation).
  void again();

 private:
  void send();  // with mutex_ held

  std::function<void(const SERVICE_STATUS&)> report_;
  std::mutex mutex_;
  SERVICE_STATUS status_{};
};

}  // namespace kivo::platform
