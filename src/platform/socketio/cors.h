// Cross-origin headers for the long-polling requests: every origin is accepted, with credentials, by
// echoing the request's Origin (a literal "*" would not allow credentials). Pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace kivo::sio::engine {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers for an answer to `request` (none about CORS when it has no Origin).
Headers cors_headers(const http::Request& request);

// The answer to a CORS preflight (OPTIONS) request.
http::Response preflight_response(const http::Request& request);

}  // namespace kivo::sio::engine
