// Wires the save and revision events to the default namespace. Each takes exactly one payload value.
#include <memory>

#include "live/live.h"
#include "live/session_saving.h"

namespace kivo::live {

void register_session_events(sio::Namespace& ns, const LiveConfig& config) {
  // Shared by the registered handlers, which live as long as the namespace.
  auto h = std::make_shared<SessionEvents>(SessionEvents{ns, config.recordings_dir, config.keys});
  using Args = std::vector<Json>;
  ns.on("save_session", 1, 1,
        [h](const std::string& sid, Args a) { return h->handle_save_session(sid, std::move(a[0])); });
  ns.on("update_session_text", 1, 1,
        [h](const std::string& sid, Args a) { return h->handle_update_session_text(sid, a[0]); });
  ns.on("update_session_soap", 1, 1,
        [h](const std::string& sid, Args a) { return h->handle_update_session_soap(sid, a[0]); });
}

}  // namespace kivo::live
