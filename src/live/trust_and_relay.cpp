// Connection lifecycle, client trust, the bridge relay and dictation ownership events of the default
// namespace. Handlers run concurrently on the worker pool; the trusted set and the dictation record each
// take their own lock for one step and are never held together.
#include <openssl/crypto.h>

#include <memory>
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
// Relayed for every bridge event: made once rather than per emit.
const std::string kTranscriptPartial = "transcript_partial";
const std::string kTranscriptFinal = "transcript_final";

sio::Ack ack_text(const char* text) { return sio::Ack::value(Json(text)); }

// {"text": text} as the one value of an emit.
std::vector<Json> text_map(Json text) {
  Json m = Json::object();
  m["text"] = std::move(text);
  std::vector<Json> args;
  args.push_back(std::move(m));
  return args;
}

// A client's value as it appears inside a log line: texts as they are, anything else in its JSON text form,
// escaped and cut so that it stays one bounded line.
std::string log_form(const Json& v) {
  return log::client_value(v.is_string() ? v.get_ref<const std::string&>() : python_json(v, false));
}

// The same for what was said or written about a patient: in an installed server's log only its length.
std::string patient_form(const Json& v) {
  return log::patient_text(v.is_string() ? v.get_ref<const std::string&>() : python_json(v, false));
}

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

// The handlers of this file, over the namespace they emit to.
struct TrustAndRelay {
  sio::Namespace& ns;
  const std::string local_token;

  void handle_connect(const std::string& sid) { log::line("[SOCKET] Client connected: " + sid); }

  void handle_disconnect(const std::string& sid) {
    trusted_clients().remove(sid);
    // Taken only after the trusted set's lock was let go.
    if (dictation_owner().release(sid)) log::line("KIVO Voice 자격 반환 — 다른 창이 이어받습니다");
    log::line("Client disconnected: " + sid);
  }

  sio::Ack handle_register_client(const std::string& sid, const Json& payload) {
    if (!token_matches(field(payload, "token"), local_token)) {
      log::line("[register_client] denied: invalid token");
      return ack_text("denied");
    }
    // The token proves this start of the server, not this user: another account on the same computer may
    // have come by it (a copied file, a page it was shown), and is not trusted with it.
    if (!ns.from_this_user(sid)) {
      log::line("[register_client] denied: the connection is another OS user's");
      return ack_text("denied");
    }
    trusted_clients().add(sid);
    ns.join(sid, kTrustedRoom);
    return ack_text("ok");
  }

  // The payloads are the handlers' own: the relayed text is moved out of them, not copied.
  sio::Ack handle_bridge_transcript(const std::string& sid, Json& payload) {
    if (!_trusted(sid)) return ack_text("denied");
    log::line("[SOCKET] bridge_transcript event received: " + log::patient_text(python_json(payload, false)));
    if (!payload.is_object()) return unreadable("bridge_transcript", sid);
    Json* text = mutable_field(payload, "text");
    if (!text || !is_given(*text)) return sio::Ack::empty();
    log::line("[SOCKET] Bridge Transcript: " + patient_form(*text));
    ns.emit_to_room(kTrustedRoom, kTranscriptFinal, text_map(std::move(*text)));
    return ack_text("ok");
  }

  sio::Ack handle_bridge_interim(const std::string& sid, Json& payload) {
    if (!_trusted(sid)) return ack_text("denied");
    if (!payload.is_object()) return unreadable("bridge_interim", sid);
    Json* text = mutable_field(payload, "text");
    if (text && is_given(*text))
      ns.emit_to_room(kTrustedRoom, kTranscriptPartial, text_map(std::move(*text)));
    return sio::Ack::empty();
  }

  sio::Ack handle_bridge_error(const std::string& sid, const Json& payload) {
    if (!_trusted(sid)) return ack_text("denied");
    if (is_given(payload) && !payload.is_object()) return unreadable("bridge_error", sid);
    const Json& given_stage = field(payload, "stage");
    const Json& given_message = field(payload, "message");
    const Json stage = is_given(given_stage) ? given_stage : Json("unknown");
    const Json message = is_given(given_message) ? given_message : Json("");
    log::line("[SOCKET] bridge_error: stage=" + log_form(stage) + " message=" + patient_form(message));
    Json relay = Json::object();
    relay["stage"] = stage;
    relay["message"] = message;
    ns.emit_to_room(kTrustedRoom, "bridge_error", {std::move(relay)});
    return ack_text("ok");
  }

  sio::Ack handle_stop_bridge(const std::string& sid) {
    if (!_trusted(sid)) return ack_text("denied");
    log::line("Stopping Bridge...");
    ns.emit_to_room(kTrustedRoom, "stop_command");
    return sio::Ack::empty();
  }

  // No trust test: the text is only logged, never stored or relayed.
  sio::Ack handle_save_chunk(const std::string& sid, const Json& payload) {
    if (!payload.is_object()) return unreadable("save_transcript_chunk", sid);
    const Json& text = field(payload, "text");
    if (is_given(text)) log::line("Received chunk: " + patient_form(text));
    return sio::Ack::empty();
  }

  sio::Ack handle_claim_kivovoice(const std::string& sid, const Json* given_payload) {
    Json answer = Json::object();
    answer["granted"] = false;
    if (!_trusted(sid)) return sio::Ack::value(std::move(answer));
    const Json payload =
        given_payload == nullptr || !is_given(*given_payload) ? Json::object() : *given_payload;
    if (!payload.is_object()) return unreadable("claim_kivovoice", sid);
    const bool flag = is_given(field(payload, "cv"));
    // Emitting only queues, so telling the displaced holder inside the record's step cannot stall it.
    const bool granted = dictation_owner().claim(sid, flag, [this](const std::string& displaced) {
      ns.emit_to(displaced, "kivovoice_revoked", {Json::object()});
    });
    answer["granted"] = granted;
    return sio::Ack::value(std::move(answer));
  }

  sio::Ack handle_release_kivovoice(const std::string& sid) {
    dictation_owner().release(sid);
    return ack_text("ok");
  }
};

}  // namespace

void register_trust_and_relay(sio::Namespace& ns, const LiveConfig& config) {
  // Shared by the registered handlers, which live as long as the namespace.
  auto h = std::make_shared<TrustAndRelay>(TrustAndRelay{ns, config.local_token});
  using Args = std::vector<Json>;

  ns.on_connect([h](const std::string& sid, const Json&) { h->handle_connect(sid); });
  ns.on_disconnect([h](const std::string& sid) { h->handle_disconnect(sid); });
  // Every event here only tests and changes the live channel's state under its short locks, emits (which
  // only queues) and writes log lines: none blocks, so each runs where its event was read.
  auto on_inline = [&ns](const char* event, std::size_t min_args, std::size_t max_args, sio::EventHandler f) {
    ns.on(event, min_args, max_args, std::move(f), sio::Runs::kInline);
  };
  on_inline("register_client", 1, 1,
            [h](const std::string& sid, Args a) { return h->handle_register_client(sid, a[0]); });
  on_inline("bridge_transcript", 1, 1,
            [h](const std::string& sid, Args a) { return h->handle_bridge_transcript(sid, a[0]); });
  on_inline("bridge_interim", 1, 1,
            [h](const std::string& sid, Args a) { return h->handle_bridge_interim(sid, a[0]); });
  on_inline("bridge_error", 1, 1,
            [h](const std::string& sid, Args a) { return h->handle_bridge_error(sid, a[0]); });
  on_inline("stop_bridge", 0, 0, [h](const std::string& sid, Args) { return h->handle_stop_bridge(sid); });
  on_inline("save_transcript_chunk", 1, 1,
            [h](const std::string& sid, Args a) { return h->handle_save_chunk(sid, a[0]); });
  on_inline("claim_kivovoice", 0, 1, [h](const std::string& sid, Args a) {
    return h->handle_claim_kivovoice(sid, a.empty() ? nullptr : &a[0]);
  });
  on_inline("release_kivovoice", 0, 1,
            [h](const std::string& sid, Args) { return h->handle_release_kivovoice(sid); });
}

}  // namespace kivo::live
