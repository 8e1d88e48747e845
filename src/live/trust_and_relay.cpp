// Connection lifecycle, client trust, the bridge relay and dictation ownership events of the default
// namespace. Handlers run concurrently on the worker pool; the trusted set and the dictation record each
// take their own lock for one step and are never held together.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "live/dictation_owner.h"
#include "live/live.h"
#include "live/trusted_clients.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kivo::live {
namespace {

constexpr const char* kTrustedRoom = "trusted";

sio::Ack ack_text(const char* text) { return sio::Ack::value(Json(text)); }

Json text_map(const Json& text) {
  Json m = Json::object();
  m["text"] = text;
  return m;
}

// A value as it appears inside a log line: texts as they are, anything else in its JSON text form.
std::string log_form(const Json& v) { return v.is_string() ? v.get<std::string>() : python_json(v, false); }

// Reports a payload the handler cannot read; the event then ends without an acknowledgement.
sio::Ack unreadable(const char* event, const std::string& sid) {
  log::error(std::string("[SOCKET] ") + event + " from " + sid + ": payload is not a map");
  return sio::Ack::none();
}

// Compares in time independent of where the texts differ, so the token cannot be guessed byte by byte.
bool token_matches(const Json& token, const std::string& expected) {
  if (!is_given(token) || !token.is_string()) return false;
  const auto& presented = token.get_ref<const std::string&>();
  return presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

void register_trust_and_relay(sio::Namespace& ns, const LiveConfig& config) {
  const std::string local_token = config.local_token;

  ns.on_connect(
      [](const std::string& sid, const Json& /*auth*/) { log::line("[SOCKET] Client connected: " + sid); });

  ns.on_disconnect([](const std::string& sid) {
    trusted_clients().remove(sid);
    // Taken only after the trusted set's lock was let go.
    if (dictation_owner().release(sid)) log::line("KIVO Voice 자격 반환 — 다른 창이 이어받습니다");
    log::line("Client disconnected: " + sid);
  });

  ns.on("register_client", 1, 1,
        [&ns, local_token](const std::string& sid, std::vector<Json> args) -> sio::Ack {
          const Json& token = field(args[0], "token");
          if (!token_matches(token, local_token)) {
            log::line("[register_client] denied: invalid token");
            return ack_text("denied");
          }
          // A connection that closed meanwhile gets no trust and no room; nobody reads this answer.
          if (trusted_clients().add(sid)) ns.join(sid, kTrustedRoom);
          return ack_text("ok");
        });

  ns.on("bridge_transcript", 1, 1, [&ns](const std::string& sid, std::vector<Json> args) -> sio::Ack {
    if (!_trusted(sid)) return ack_text("denied");
    const Json& payload = args[0];
    log::line("[SOCKET] bridge_transcript event received: " + python_json(payload, false));
    if (!payload.is_object()) return unreadable("bridge_transcript", sid);
    const Json& text = field(payload, "text");
    if (!is_given(text)) return sio::Ack::empty();
    log::line("[SOCKET] Bridge Transcript: " + log_form(text));
    ns.emit_to_room(kTrustedRoom, "transcript_final", {text_map(text)});
    return ack_text("ok");
  });

  ns.on("bridge_interim", 1, 1, [&ns](const std::string& sid, std::vector<Json> args) -> sio::Ack {
    if (!_trusted(sid)) return ack_text("denied");
    const Json& payload = args[0];
    if (!payload.is_object()) return unreadable("bridge_interim", sid);
    const Json& text = field(payload, "text");
    if (is_given(text)) ns.emit_to_room(kTrustedRoom, "transcript_partial", {text_map(text)});
    return sio::Ack::empty();
  });

  ns.on("bridge_error", 1, 1, [&ns](const std::string& sid, std::vector<Json> args) -> sio::Ack {
    if (!_trusted(sid)) return ack_text("denied");
    const Json& payload = args[0];
    if (is_given(payload) && !payload.is_object()) return unreadable("bridge_error", sid);
    const Json& given_stage = field(payload, "stage");
    const Json& given_message = field(payload, "message");
    const Json stage = is_given(given_stage) ? given_stage : Json("unknown");
    const Json message = is_given(given_message) ? given_message : Json("");
    log::line("[SOCKET] bridge_error: stage=" + log_form(stage) + " message=" + log_form(message));
    Json relay = Json::object();
    relay["stage"] = stage;
    relay["message"] = message;
    ns.emit_to_room(kTrustedRoom, "bridge_error", {std::move(relay)});
    return ack_text("ok");
  });

  ns.on("stop_bridge", 0, 0, [&ns](const std::string& sid, std::vector<Json>) -> sio::Ack {
    if (!_trusted(sid)) return ack_text("denied");
    log::line("Stopping Bridge...");
    ns.emit_to_room(kTrustedRoom, "stop_command");
    return sio::Ack::empty();
  });

  // No trust test: the text is only logged, never stored or relayed.
  ns.on("save_transcript_chunk", 1, 1, [](const std::string& sid, std::vector<Json> args) -> sio::Ack {
    const Json& payload = args[0];
    if (!payload.is_object()) return unreadable("save_transcript_chunk", sid);
    const Json& text = field(payload, "text");
    if (is_given(text)) log::line("Received chunk: " + log_form(text));
    return sio::Ack::empty();
  });

  ns.on("claim_kivovoice", 0, 1, [&ns](const std::string& sid, std::vector<Json> args) -> sio::Ack {
    Json answer = Json::object();
    answer["granted"] = false;
    if (!_trusted(sid)) return sio::Ack::value(std::move(answer));
    const Json payload = args.empty() || !is_given(args[0]) ? Json::object() : args[0];
    if (!payload.is_object()) return unreadable("claim_kivovoice", sid);
    const bool flag = is_given(field(payload, "cv"));
    // Emitting only queues, so telling the displaced holder inside the record's step cannot stall it.
    const bool granted = dictation_owner().claim(sid, flag, [&ns](const std::string& displaced) {
      ns.emit_to(displaced, "kivovoice_revoked", {Json::object()});
    });
    // A connection that closed while its claim was being decided must not keep dictation: its disconnect
    // handler may already have run its release, which happens after it left the trusted set.
    if (granted && !_trusted(sid)) dictation_owner().release(sid);
    answer["granted"] = granted;
    return sio::Ack::value(std::move(answer));
  });

  ns.on("release_kivovoice", 0, 1, [](const std::string& sid, std::vector<Json>) -> sio::Ack {
    dictation_owner().release(sid);
    return ack_text("ok");
  });
}

}  // namespace kivo::live
