// Requests from outside to stop the process: a service manager's stop (SIGTERM), Ctrl-C (SIGINT), a closed
// terminal (SIGHUP). The first request runs `on_stop` once, on a thread of its own, which may take its time
// (finishing running work) and ends the process itself; a second request ends the process at once, as the
// system's default action for it would, whatever `on_stop` is doing.
//
// Call once, from start-up, when the server is ready to serve.
#pragma once

#include <functional>
#include <string>

namespace kivo::platform {

// `on_stop` gets the request's name ("SIGTERM"). Throws std::runtime_error when the handling cannot be put
// in place.
void handle_stop_requests(std::function<void(const std::string& name)> on_stop);

}  // namespace kivo::platform
