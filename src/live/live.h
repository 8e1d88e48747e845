// The live channel: the Socket.IO handlers of the default namespace and the process-wide state they share
// (trusted connections, the dictation owner, the pending recording), and the events that store consultation
// records. Registered once during start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "crypto_utils/key_ring.h"

#include "platform/http/router.h"
#include "platform/running_work.h"
#include "platform/socketio/server.h"

namespace kivo::live {

struct LiveConfig {
  std::string local_token;               // this start's trust token
  std::filesystem::path recordings_dir;  // the data directory
  crypto::KeyRing keys;                  // the installation's keys; new files use keys.current()
  // Saves and revisions hold a ticket of it while they run; none: they are not tracked.
  std::shared_ptr<RunningWork> writes;
};

// connect, disconnect, client trust, bridge relay and dictation ownership.
void register_trust_and_relay(sio::Namespace& ns, const LiveConfig& config);
// save_audio_blob, save_audio_segments, clear_audio_blob.
void register_pending_recording(sio::Namespace& ns);
// save_session, update_session_text, update_session_soap.
void register_session_events(sio::Namespace& ns, const LiveConfig& config);
// GET /bridge: the bridge page rendered from `resource_dir`/bridge.html with the trust token.
void register_bridge_route(http::Router& router, const std::filesystem::path& resource_dir,
                           const std::string& local_token);

// True when `sid` registered with this start's trust token and is still connected.
bool _trusted(const std::string& sid);

}  // namespace kivo::live
