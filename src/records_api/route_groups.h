// The groups of record routes, each registered by its own function; `register_records_routes` makes the
// one access gate of the process and hands it to every group. Start-up thread only, before serving.
#pragma once

#include <memory>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "records_api/access_gate.h"
#include "records_api/routes.h"

namespace kivo::records_api {

// GET /history and GET /history/<filename>: fixed answers behind the gate.
http::Response get_history_list(AccessGate& gate, const http::Request& request);
http::Response get_history_file(AccessGate& gate, const http::Request& request);
void register_history_routes(http::Router& router, std::shared_ptr<AccessGate> gate);

// POST /generate_soap and its OPTIONS answer: no gate; the cloud service judges the caller's token.
http::Response generate_soap(const RecordsConfig& config, const http::Request& request);
void register_soap_routes(http::Router& router, const RecordsConfig& config);

}  // namespace kivo::records_api
