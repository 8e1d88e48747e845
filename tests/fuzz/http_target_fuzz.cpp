// Request targets on arbitrary bytes: the path and query split the HTTP server makes, percent-decoding and
// the router, over the routes of the product. A handler runs only for a path its pattern matches, integer
// parameters are ASCII digits, nothing throws, and decoding never grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/query.h"
#include "platform/http/router.h"

namespace http = kivo::http;

namespace {

bool digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    auto plain = [](const http::Request& req) {
      if (!req.params.empty()) std::abort();
      return http::Response::json(200, kivo::Json("plain"));
    };
    auto with_id = [](const http::Request& req) {
      if (req.params.size() != 1 || !digits(req.params.at("session_id"))) std::abort();
      return http::Response::json(200, kivo::Json("id"));
    };
    auto with_name = [](const http::Request& req) {
      if (req.params.size() != 1 || req.params.at("filename").empty() ||
          req.params.at("filename").find('/') != std::string::npos)
        std::abort();
      return http::Response::json(200, kivo::Json("name"));
    };
    for (const char* p : {"/", "/bridge", "/history", "/insight/search", "/insight/nl-search"})
      r.add("GET", p, plain);
    r.add("POST", "/generate_soap", plain);
    r.add("OPTIONS", "/generate_soap", plain);
    r.add("GET", "/history/<filename>", with_name);
    r.add("GET", "/insight/session/<int:session_id>", with_id);
    r.add("DELETE", "/insight/session/<int:session_id>", with_id);
    r.add("GET", "/insight/audio/<int:session_id>", with_id);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "DELETE", "OPTIONS", "HEAD", "PUT"};
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request req;
  req.method = kMethods[data[0] % 6];
  req.target = std::string(target);
  const std::size_t qmark = target.find('?');
  req.path = http::percent_decode(target.substr(0, qmark), false);
  if (req.path.size() > target.size()) std::abort();
  if (qmark != std::string_view::npos) {
    const std::string_view query = target.substr(qmark + 1);
    req.query = http::parse_query(query);
    std::size_t items = 1;
    for (char c : query) items += c == '&';
    if (req.query.size() > items) std::abort();
    for (const auto& [k, v] : req.query)
      if (k.size() + v.size() > query.size()) std::abort();
    if (!req.query.empty() && req.query_param(req.query.front().first) != req.query.front().second)
      std::abort();
  }
  // Decoding an encoded text gives it back.
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : target) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  if (http::percent_decode(encoded, true) != target) std::abort();

  const http::Response res = router().dispatch(req);
  if (res.status != 200 && res.status != 404 && res.status != 405) std::abort();
  return 0;
}
