#include "platform/http/router.h"

#include <exception>

#include "platform/log.h"

namespace kivo::http {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  if (i >= path.size()) return parts;  // "/" has no segments
  while (true) {
    std::size_t j = path.find('/', i);
    parts.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

bool is_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Matches `segments` against a pattern, filling `params`.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
           std::map<std::string, std::string>& params) {
  if (pattern.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const std::string& p = pattern[k];
    const std::string& s = segments[k];
    if (p.size() > 2 && p.front() == '<' && p.back() == '>') {
      std::string inner = p.substr(1, p.size() - 2);
      if (inner.rfind("int:", 0) == 0) {
        if (!is_digits(s)) return false;
        found[inner.substr(4)] = s;
      } else {
        if (s.empty()) return false;
        found[inner] = s;
      }
    } else if (p != s) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

std::string allow_header(const std::vector<std::pair<std::string, Handler>>& methods) {
  std::vector<std::string> names;
  bool has_options = false, has_get = false, has_head = false;
  for (const auto& [m, h] : methods) {
    names.push_back(m);
    has_options |= m == "OPTIONS";
    has_get |= m == "GET";
    has_head |= m == "HEAD";
  }
  if (has_get && !has_head) names.push_back("HEAD");
  if (!has_options) names.push_back("OPTIONS");
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  auto segments = split_path(pattern);
  for (auto& route : routes_) {
    if (route.segments == segments) {
      route.methods.emplace_back(method, std::move(handler));
      return;
    }
  }
  routes_.push_back(Route{std::move(segments), {{method, std::move(handler)}}});
}

Response Router::not_found() { return Response::json(404, Json{{"error", "Not found"}}); }

Response Router::internal_error() { return Response::json(500, Json{{"error", "Internal server error"}}); }

Response Router::dispatch(Request& request) const {
  const auto segments = split_path(request.path);
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route.segments, segments, params)) continue;
    request.params = std::move(params);
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const auto& [m, handler] : route.methods) {
      if (m != method) continue;
      try {
        return handler(request);
      } catch (const std::exception& e) {
        log::error("[http] " + request.method + " " + log::client_value(request.path) +
                   " failed: " + log::client_value(e.what()));
      } catch (...) {
        log::error("[http] " + request.method + " " + log::client_value(request.path) + " failed");
      }
      return internal_error();
    }
    if (request.method == "OPTIONS") {
      Response r = Response::text(200, "");
      r.with_header("Allow", allow_header(route.methods));
      return r;
    }
    Response r = Response::json(405, Json{{"error", "Method not allowed"}});
    r.with_header("Allow", allow_header(route.methods));
    return r;
  }
  return not_found();
}

}  // namespace kivo::http
