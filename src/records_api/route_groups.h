// The groups of record routes, each registered by its own function; `register_records_routes` makes the
// one access gate of the process and hands it to every group. Start-up thread only, before serving.
#pragma once

#include <memory>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "records_api/access_gate.h"

namespace kivo::records_api {

// GET /history and GET /history/<filename>: fixed answers behind the gate.
http::Response get_history_list(AccessGate& gate, const http::Request& request);
http::Response get_history_file(AccessGate& gate, const http::Request& request);
void register_history_routes(http::Router& router, std::shared_ptr<AccessGate> gate);

}  // namespace kivo::records_api
