#include "records_api/preflight.h"

namespace kivo::records_api {

http::Response preflight_answer(const std::vector<std::string>& methods) {
  std::string allow;
  for (const auto& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  http::Response response = http::Response::text(200, "");
  response.with_header("Allow", allow).with_header("Access-Control-Allow-Headers", PREFLIGHT_ALLOW_HEADERS);
  return response;
}

}  // namespace kivo::records_api
