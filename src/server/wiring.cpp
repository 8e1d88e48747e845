#include "server/wiring.h"

#include "live/live.h"
#include "server/status_route.h"
// TODO(lead, at merge): include "records_api/routes.h" once the records API lands.

namespace kivo::server {

void register_handlers(http::Router& router, sio::Namespace& ns, const AppContext& context) {
  register_status_route(router);

  live::register_bridge_route(router, context.resource_dir, context.local_token);

  live::LiveConfig live_config;
  live_config.local_token = context.local_token;
  live_config.recordings_dir = context.recordings_dir;
  live_config.app_key = context.app_key;
  live::register_trust_and_relay(ns, live_config);
  live::register_pending_recording(ns);

  // TODO(lead, at merge): build the records API's config from `context` (settings, recordings_dir,
  // app_key) and register its routes:
  //   records_api::register_records_routes(router, config);
}

}  // namespace kivo::server
