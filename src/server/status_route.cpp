#include "server/status_route.h"

namespace kivo::server {

http::Response index(const http::Request&) {
  Json body = Json::object();
  body["status"] = "ok";
  body["service"] = "KIVO Corvana Server";
  body["port"] = 5001;
  return http::Response::json(200, body);
}

void register_status_route(http::Router& router) { router.add("GET", "/", index); }

}  // namespace kivo::server
