// The preflight answer of the routes that accept OPTIONS themselves: the HTTP server's default answer to
// OPTIONS (200, empty body, an Allow header naming the route's methods) with the request headers that a
// cross-origin caller may send. It names no allowed origin; a route adds any further header itself. The
// route gives it before its gate and before anything else of its own. Pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/http/message.h"

namespace kivo::records_api {

inline constexpr const char* PREFLIGHT_ALLOW_HEADERS = "Content-Type, Authorization";

// `methods` are the route's methods, e.g. {"POST", "OPTIONS"}.
http::Response preflight_answer(const std::vector<std::string>& methods);

}  // namespace kivo::records_api
