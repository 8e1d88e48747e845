#include "platform/socketio/cors.h"

#include <optional>
#include <string_view>

namespace kivo::sio::engine {

Headers cors_headers(const http::Request& request) {
  Headers h;
  auto origin = request.header("Origin");
  if (origin && !origin->empty()) {
    h.emplace_back("Access-Control-Allow-Origin", *origin);
    h.emplace_back("Access-Control-Allow-Credentials", "true");
    h.emplace_back("Vary", "Origin");
  }
  return h;
}

http::Response preflight_response(const http::Request& request) {
  http::Response r;
  r.status = 204;
  r.headers = cors_headers(request);
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  if (auto req_headers = request.header("Access-Control-Request-Headers")) {
    r.headers.emplace_back("Access-Control-Allow-Headers", *req_headers);
    r.headers.emplace_back("Vary", "Access-Control-Request-Headers");
  }
  return r;
}

}  // namespace kivo::sio::engine
