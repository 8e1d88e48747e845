// The server run by the system's service manager rather than from a console or the user's session: on
// Windows, the service control manager, which starts the program, asks it to stop (a stop, the system
// shutting down) and wants to hear how far start-up and the stop have got and how the service ended. The
// manager's stop is the same stop request as Ctrl-C (stop_signals.h).
//
// Systems whose service managers start an ordinary program and stop it with a signal (systemd, launchd)
// need none of this: there `run_as_service` refuses, and the other calls do what an ordinary process does.
#pragma once

#include <functional>

namespace kivo::platform {

// Hands the process to the service manager and runs `serve` as the service it starts, on a thread of the
// manager's; returns the process's exit status once the service has ended. When the process was not
// started by a service manager (someone ran it from a console), or the system has no such manager, says
// so on standard error and returns 2 without calling `serve`. Call once, from main.
int run_as_service(const std::function<int()>& serve);

// Start-up is done and the server serves: the manager is told that the service runs and takes stop
// requests. Nothing when the process is not a service.
void report_serving();

// Ends the process with `status` (0: everything finished) at once, without running destructors; a service
// first tells the manager that it has stopped and how (its exit code). For the stop, once all that had to
// be written is.
[[noreturn]] void end_process(int status);

}  // namespace kivo::platform
