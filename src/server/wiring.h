// Puts every HTTP route and Socket.IO event handler in place: the status route, the bridge page, the live
// channel and the records API. Called once by start-up, after the data directory, the database, the
// installation key and the trust token are ready and before the server listens.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "crypto_utils/key_ring.h"
#include "platform/http/router.h"
#include "platform/running_work.h"
#include "platform/socketio/server.h"
#include "server/settings.h"

namespace kivo::server {

// What start-up has prepared; read-only once serving starts, so handlers read it without a lock.
struct AppContext {
  Settings settings;
  std::filesystem::path recordings_dir;  // RECORDINGS_DIR
  std::filesystem::path resource_dir;    // bridge.html and the Socket.IO browser bundle
  std::string local_token;               // LOCAL_TOKEN
  crypto::KeyRing keys;                  // the installation's keys, the current one first
  // The record writes running now, which a stop lets finish.
  std::shared_ptr<RunningWork> running_work = std::make_shared<RunningWork>();
};

void register_handlers(http::Router& router, sio::Namespace& ns, const AppContext& context);

}  // namespace kivo::server
