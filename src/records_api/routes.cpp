#include "records_api/routes.h"

#include <stdexcept>

#include "records_api/route_groups.h"

namespace kivo::records_api {

void register_records_routes(http::Router& router, const RecordsConfig& config) {
  std::shared_ptr<cloud::TokenChecker> checker = config.token_checker;
  if (!checker) checker = config.cloud;
  if (!checker) throw std::invalid_argument("record routes need the cloud client");
  std::shared_ptr<const Clock> clock = config.clock ? config.clock : std::make_shared<SystemClock>();
  auto gate = std::make_shared<AccessGate>(std::move(checker), std::move(clock));

  auto shared_config = std::make_shared<const RecordsConfig>(config);

  register_history_routes(router, gate);
  register_record_routes(router, gate, shared_config);
  register_nl_search_route(router, gate, shared_config);
  register_soap_routes(router, shared_config);
}

}  // namespace kivo::records_api
