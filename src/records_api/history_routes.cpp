#include "records_api/route_groups.h"

namespace kivo::records_api {

http::Response get_history_list(AccessGate& gate, const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  return http::Response::json(200, Json{{"files", Json::array()}});
}

http::Response get_history_file(AccessGate& gate, const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  return http::Response::json(404, Json{{"error", "Not found"}});
}

void register_history_routes(http::Router& router, std::shared_ptr<AccessGate> gate) {
  router.add("GET", "/history",
             [gate](const http::Request& request) { return get_history_list(*gate, request); });
  router.add("GET", "/history/<filename>",
             [gate](const http::Request& request) { return get_history_file(*gate, request); });
}

}  // namespace kivo::records_api
