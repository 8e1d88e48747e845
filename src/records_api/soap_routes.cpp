// POST /generate_soap: the cloud service writes a SOAP note from the transcript; the note is stored as an
// encrypted record file and linked to the caller's own session when one is named. The route runs no
// access gate of its own: the cloud service accepts or rejects the caller's Authorization value, which is
// passed on unchanged. Fields of other JSON kinds than the route reads end in the HTTP layer's generic
// 500 (thrown as BadField). Each call runs on its request thread and keeps no state.
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "records_api/access_gate.h"
#include "records_api/caller_identity.h"
#include "records_api/preflight.h"
#include "records_api/route_groups.h"
#include "records_api/soap_note.h"
#include "records_api/whole_number.h"

namespace kivo::records_api {
namespace {

inline constexpr const char* NO_TRANSCRIPT_MESSAGE = "No transcript provided";
inline constexpr const char* NO_NOTE_MESSAGE = "No SOAP note returned";
inline constexpr const char* BUSY_MESSAGE =
    "The server is handling too many large requests at once; try again shortly";
inline constexpr const char* KEY_FAULT_MESSAGE =
    "내부 암호화 키에 문제가 있어 SOAP를 저장할 수 없습니다. 앱을 재시작하면 자동 복구됩니다.";

struct BadField : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A failure of the call from the cloud request on; its text goes into the log line and the reply.
struct SoapFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

http::Response error_reply(int status, const std::string& message) {
  return http::Response::json(status, Json{{"status", "error"}, {"message", message}});
}

// The request's fields in the forms the call uses.
struct SoapRequest {
  Json transcript;
  Json language;              // sent on as given; "ko_en" when the field is missing
  Json context;               // a text, or null
  std::string extra_context;  // trimmed
  bool correct = false;
  Json session_id;  // null when missing
};

bool is_scalar(const Json& value) { return value.is_null() || value.is_primitive(); }

// Nothing when the body is not JSON at all; BadField for a body that is no map, or an extra context that
// cannot be trimmed on receipt. The kinds of the other fields are checked by check_kinds, once the
// transcript and the login have been asked for.
// The fields are moved out of the parsed body, never copied: a transcript or context of many megabytes is
// held once.
std::optional<SoapRequest> read_request(const std::string& body) {
  Json data = Json::object();
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    data = parse_json(body, /*allow_exceptions=*/false);
    if (data.is_discarded()) return std::nullopt;
  }
  if (!is_given(data)) data = Json::object();  // null and empty values count as an empty map
  if (!data.is_object()) throw BadField("the body is not a JSON map");

  SoapRequest out;
  if (Json* transcript = mutable_field(data, "transcript")) out.transcript = std::move(*transcript);
  Json* language = mutable_field(data, "language");
  out.language = language ? std::move(*language) : Json(DEFAULT_LANGUAGE);
  Json* context = mutable_field(data, "context");
  out.context = context ? std::move(*context) : Json("");
  const Json& extra = field(data, "extra_context");
  if (is_given(extra)) {
    if (!extra.is_string()) throw BadField("extra_context is not a text");
    out.extra_context = unicode::trim(extra.get_ref<const std::string&>());
  }
  out.correct = is_given(field(data, "correct"));
  out.session_id = field(data, "session_id");
  return out;
}

// BadField for a given transcript, language or context of a kind the call cannot send or build on.
void check_kinds(const SoapRequest& call) {
  if (!call.transcript.is_string()) throw BadField("transcript is not a text");
  if (!is_scalar(call.language)) throw BadField("language is a list or a map");
  if (!call.context.is_string() && !call.context.is_null()) throw BadField("context is not a text");
  // A null context has nothing to be joined with.
  if (call.context.is_null() && (!call.extra_context.empty() || call.correct))
    throw BadField("context is null");
}

// The language value as the log line shows it.
std::string language_text(const Json& language) {
  if (language.is_string()) return language.get<std::string>();
  if (language.is_null()) return "None";
  if (language.is_boolean()) return language.get<bool>() ? "True" : "False";
  return language.dump();
}

bool mentions_fernet(std::string_view text) {
  constexpr std::string_view kWord = "fernet";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// The status our cloud error reply carries: the cloud's own, unless that status cannot carry the JSON
// body (no-content and not-modified answers, or a number outside the final statuses), which becomes 502.
int reply_status_for(int cloud_status) {
  if (cloud_status < 200 || cloud_status > 599 || cloud_status == 204 || cloud_status == 205 ||
      cloud_status == 304)
    return 502;
  return cloud_status;
}

// The session id as an integer: a JSON number without a fraction, or a text of decimal digits.
std::int64_t session_id_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    if (auto n = parse_whole_number(value.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument("session_id is not an integer");
}

// Links the stored note to the caller's own session when it has none yet. A failure is logged and the
// call still succeeds: the note is stored and returned either way. A session deleted since the lookup is
// one the note cannot be linked to (the deletion reads and removes the row in one step): the note then
// stays as for a call that names no session.
void link_to_session(const RecordsConfig& config, const http::Request& request, const Json& session_id,
                     const std::string& note_path) {
  try {
    const std::int64_t id = session_id_number(session_id);
    if (!_owned_row(config.recordings_dir, id, _caller_uid(request))) return;
    db::update_session_soap(config.recordings_dir, id, note_path);
  } catch (const std::exception& e) {
    log::line(std::string("Could not link SOAP to session: ") + e.what());
  }
}

// The size of a text field, 0 for any other value.
std::uint64_t text_size(const Json& value) {
  return value.is_string() ? value.get_ref<const std::string&>().size() : 0;
}

}  // namespace

http::Response generate_soap(const RecordsConfig& config, http::Request& request) {
  log::line("[API] /generate_soap called with method: " + request.method);
  if (request.method == "OPTIONS") {
    http::Response preflight = preflight_answer({"POST", "OPTIONS"});
    preflight.with_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    return preflight;
  }

  // The body is parsed and let go of at once; its texts are then held once, until the cloud answers. The
  // parse needs the body and its texts side by side, and that much must fit in the incoming budget.
  std::optional<SoapRequest> call;
  {
    const std::string body = std::move(request.body);
    if (!request.hold_memory(2 * static_cast<std::uint64_t>(body.size())))
      return error_reply(503, BUSY_MESSAGE);
    call = read_request(body);
  }
  if (!call) return error_reply(400, "Request body is not valid JSON");
  if (!is_given(call->transcript)) return error_reply(400, NO_TRANSCRIPT_MESSAGE);
  const std::optional<std::string> authorization = request.header("Authorization");
  if (!authorization || authorization->empty()) return error_reply(401, LOGIN_REQUIRED_MESSAGE);
  check_kinds(*call);

  const std::string_view directive = language_directive(call->language);
  std::string context = build_soap_context(directive,
                                           call->context.is_string()
                                               ? std::string_view(call->context.get_ref<const std::string&>())
                                               : std::string_view(),
                                           call->extra_context, call->correct);
  call->context = nullptr;  // now within `context`
  request.hold_memory(text_size(call->transcript) + context.size());

  try {
    if (!config.cloud) throw SoapFailure("no cloud service is configured");
    cloud::CloudClient& cloud = *config.cloud;
    log::line("[generate_soap] POST " + cloud.config().next_api_url +
              " lang=" + log::client_value(language_text(call->language)));
    const cloud::Result result =
        cloud.write_soap(std::move(call->transcript), std::move(context), call->language, *authorization);
    if (!result.answered()) throw SoapFailure(result.error());
    if (result.status() != 200) {
      return error_reply(reply_status_for(result.status()),
                         "Server Error: " + cloud_error_message(result.status(), result.body()));
    }

    const Json answer = parse_json(result.body(), /*allow_exceptions=*/false);
    if (!answer.is_object()) throw SoapFailure("the cloud service's answer is not a JSON map");
    const Json& soap_note = field(answer, "soap_note");
    std::string note;
    std::optional<std::string> corrected;
    if (is_given(soap_note)) {
      if (!soap_note.is_string()) throw SoapFailure("the cloud service's soap_note is not a text");
      if (call->correct) {
        std::tie(corrected, note) = _split_correction(soap_note.get_ref<const std::string&>());
      } else {
        note = soap_note.get<std::string>();
      }
    }
    if (note.empty()) return error_reply(500, NO_NOTE_MESSAGE);

    const std::string path = records::write_record(config.recordings_dir, records::Kind::kSoapNote,
                                                   records::file_stamp(), note, config.keys.current());
    if (!call->session_id.is_null()) link_to_session(config, request, call->session_id, path);

    Json reply = Json::object();
    reply["status"] = "success";
    reply["soap_note"] = note;
    reply["file"] = std::filesystem::path(path).filename().string();
    reply["corrected_transcript"] = corrected ? Json(*corrected) : Json(nullptr);
    return http::Response::json(200, reply);
  } catch (const std::exception& e) {
    log::line(std::string("Error generating SOAP note: ") + e.what());
    return error_reply(500, mentions_fernet(e.what()) ? KEY_FAULT_MESSAGE : e.what());
  }
}

void register_soap_routes(http::Router& router, std::shared_ptr<const RecordsConfig> config) {
  auto handler = [config](http::Request& request) { return generate_soap(*config, request); };
  // A note comes back from the cloud to be written: the request as a whole is the write a stop waits for.
  router.add("POST", "/generate_soap", [config, handler](http::Request& request) {
    return as_record_write(*config, error_reply(503, STOPPING_MESSAGE), [&] { return handler(request); });
  });
  router.add("OPTIONS", "/generate_soap", handler);
}

}  // namespace kivo::records_api
