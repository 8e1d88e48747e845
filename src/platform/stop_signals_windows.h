// What the Windows forms of the stop handling share with the service piece (system_service_windows.cpp):
// the service control manager's stop is one more source of the same stop request as Ctrl-C.
#pragma once

namespace kivo::platform {

// From now on the process runs as a service: a repeated stop request (the manager's stop, then its
// shutdown) is not taken as an impatient user's second Ctrl-C, and a user logging off stops nothing.
// Call before the server starts.
void take_stop_requests_as_service();

// The first stop request runs the stop under `name` ("service stop"), once handle_stop_requests has put it
// in place (a request that comes earlier waits for it); later ones end the process at once, unless the
// process runs as a service, where they change nothing. Any thread; returns at once.
void request_stop(const char* name);

}  // namespace kivo::platform
