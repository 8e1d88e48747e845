// Wires the pending recording's events to the default namespace, each behind the sender's trust test.
#include "live/live.h"
#include "live/pending_recording_handlers.h"

namespace kivo::live {

void register_pending_recording(sio::Namespace& ns) {
  ns.on("save_audio_blob", 1, 1, [](const std::string& sid, std::vector<Json> args) {
    return handle_audio_blob(latest_audio_blob(), _trusted(sid), std::move(args));
  });
  ns.on("save_audio_segments", 1, 1, [](const std::string& sid, std::vector<Json> args) {
    return handle_audio_segments(latest_audio_blob(), _trusted(sid), std::move(args));
  });
  ns.on("clear_audio_blob", 0, 1, [](const std::string& sid, std::vector<Json>) {
    return handle_clear_audio_blob(latest_audio_blob(), _trusted(sid));
  });
}

}  // namespace kivo::live
