#include "server/wiring.h"

#include <memory>

#include "cloud/cloud_client.h"
#include "live/live.h"
#include "records_api/routes.h"
#include "server/status_route.h"

namespace kivo::server {

void register_handlers(http::Router& router, sio::Namespace& ns, const AppContext& context) {
  register_status_route(router);

  live::register_bridge_route(router, context.resource_dir, context.local_token);

  live::LiveConfig live_config;
  live_config.local_token = context.local_token;
  live_config.recordings_dir = context.recordings_dir;
  live_config.keys = context.keys;
  live_config.writes = context.running_work;
  live::register_trust_and_relay(ns, live_config);
  live::register_pending_recording(ns);
  live::register_session_events(ns, live_config);

  cloud::CloudConfig cloud_config;
  cloud_config.next_api_url = context.settings.next_api_url;
  cloud_config.insight_query_api_url = context.settings.insight_query_api_url;
  cloud_config.auth_me_url = context.settings.auth_me_url;
  cloud_config.soap_timeout = context.settings.soap_timeout;
  records_api::RecordsConfig records_config;
  records_config.recordings_dir = context.recordings_dir;
  records_config.keys = context.keys;
  records_config.writes = context.running_work;
  records_config.cloud = std::make_shared<cloud::CloudClient>(cloud_config);
  records_api::register_records_routes(router, records_config);
}

}  // namespace kivo::server
