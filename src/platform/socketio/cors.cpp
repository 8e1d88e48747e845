#include "platform/socketio/cors.h"

#include <cctype>
#include <optional>
#include <string_view>

namespace kivo::sio::engine {

namespace {

// First value of header `name`, compared without regard to ASCII case.
std::optional<std::string> find_header(const http::Request& request, std::string_view name) {
  for (const auto& [k, v] : request.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return std::nullopt;
}

}  // namespace

Headers cors_headers(const http::Request& request) {
  Headers h;
  auto origin = find_header(request, "Origin");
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
  if (auto req_headers = find_header(request, "Access-Control-Request-Headers")) {
    r.headers.emplace_back("Access-Control-Allow-Headers", *req_headers);
    r.headers.emplace_back("Vary", "Access-Control-Request-Headers");
  }
  return r;
}

}  // namespace kivo::sio::engine
