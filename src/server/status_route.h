// The status probe `/`: GET answers 200 {"status": "ok", "service": "KIVO Corvana Server", "port": 5001}.
// The port is the constant the app knows the server by, whatever port this start listens on.
// Registered during start-up; the handler runs on any worker thread and keeps no state.
#pragma once

#include "platform/http/router.h"

namespace kivo::server {

http::Response index(const http::Request& request);

void register_status_route(http::Router& router);

}  // namespace kivo::server
