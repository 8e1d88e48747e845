// Wires the save and revision events to the default namespace. Each takes exactly one payload value, and
// each runs holding a ticket of the running writes, so that a stop lets it finish; once a stop has begun,
// a trusted sender's write is refused instead of started.
#include <memory>
#include <optional>

#include "live/live.h"
#include "live/session_saving.h"

namespace kivo::live {
namespace {

constexpr char kStoppingMessage[] =
    "서버가 종료되는 중이라 저장하지 못했습니다. 서버가 다시 시작된 뒤 저장해 주세요.";

}  // namespace

void register_session_events(sio::Namespace& ns, const LiveConfig& config) {
  // Shared by the registered handlers, which live as long as the namespace.
  auto h = std::make_shared<SessionEvents>(SessionEvents{ns, config.recordings_dir, config.keys});
  using Args = std::vector<Json>;
  using Handle = std::function<sio::Ack(const std::string&, Args&)>;
  using Refuse = std::function<sio::Ack(const std::string&)>;
  auto tracked = [writes = config.writes](Handle handle, Refuse refuse) {
    return [writes, handle = std::move(handle), refuse = std::move(refuse)](const std::string& sid, Args a) {
      std::optional<RunningWork::Ticket> ticket;
      if (writes && _trusted(sid)) {
        ticket = writes->begin();
        if (!ticket) return refuse(sid);
      }
      return handle(sid, a);
    };
  };
  ns.on("save_session", 1, 1,
        tracked([h](const std::string& sid, Args& a) { return h->handle_save_session(sid, std::move(a[0])); },
                [&ns](const std::string& sid) {
                  ns.emit_to(sid, "save_status", {Json{{"status", "error"}, {"message", kStoppingMessage}}});
                  return sio::Ack::empty();
                }));
  ns.on("update_session_text", 1, 1,
        tracked([h](const std::string& sid, Args& a) { return h->handle_update_session_text(sid, a[0]); },
                [](const std::string&) { return sio::Ack::value(Json("error")); }));
  ns.on("update_session_soap", 1, 1,
        tracked([h](const std::string& sid, Args& a) { return h->handle_update_session_soap(sid, a[0]); },
                [](const std::string&) {
                  return sio::Ack::value(Json{{"ok", false}, {"message", kStoppingMessage}});
                }));
}

}  // namespace kivo::live
