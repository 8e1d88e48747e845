#include <filesystem>
#include <string>
#include <utility>

#include "crypto_utils/key_ring.h"
#include "crypto_utils/record_files.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "records_api/caller_identity.h"
#include "records_api/keyword_match.h"
#include "records_api/result_item.h"
#include "records_api/route_groups.h"
#include "records_api/whole_number.h"

namespace kivo::records_api {
namespace {

const char* const kAudioNotFound = "Audio not found";

http::Response not_found() { return http::Response::json(404, Json{{"error", "Not found"}}); }

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// The caller's row named by the path, or nothing. The path holds ASCII digits only (the router sees to
// that); a number beyond the range of record ids cannot be looked up, which fails like the store.
std::optional<db::SessionRow> owned_record(const RecordsConfig& config, const http::Request& request) {
  const std::optional<std::int64_t> owner = _caller_uid(request);
  if (!owner) return std::nullopt;
  const std::string& digits = request.params.at("session_id");
  const std::optional<std::int64_t> id = parse_whole_number(digits);
  if (!id) throw db::StoreError("record id out of range: " + unicode::prefix(digits, 40));
  return _owned_row(config.recordings_dir, *id, owner);
}

// True when `text` is a whole decimal number, whatever its size.
bool looks_whole(std::string_view text) {
  const std::string trimmed = unicode::trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// The index that `part` asks for among `count` parts: the last when it is missing or not a whole number.
// Nothing when it is a whole number beyond 64 bits, which is out of range anyway.
std::optional<std::int64_t> requested_part(const std::optional<std::string>& part, std::size_t count) {
  const auto last = static_cast<std::int64_t>(count) - 1;
  if (!part) return last;
  if (std::optional<std::int64_t> index = parse_whole_number(*part)) return index;
  if (looks_whole(*part)) return std::nullopt;
  return last;
}

// A recording deciphered from its file as the client takes it.
class RecordingBody final : public http::BodySource {
 public:
  explicit RecordingBody(std::unique_ptr<crypto::PlaintextReader> reader) : reader_(std::move(reader)) {}
  std::uint64_t size() const override { return reader_->size(); }
  std::size_t read(char* out, std::size_t max) override { return reader_->read(out, max); }

 private:
  std::unique_ptr<crypto::PlaintextReader> reader_;
};

std::string audio_content_type(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.find(".wav") != std::string::npos) return "audio/wav";
  if (name.find(".m4a") != std::string::npos) return "audio/mp4";
  return "audio/webm";
}

// True when a row other than `id` names the file at `path` (by its name, as every reader finds it).
bool named_by_another_row(const std::filesystem::path& dir, const std::filesystem::path& path,
                          std::int64_t id) {
  const std::string name = path.filename().string();
  for (const db::SessionRow& other : db::rows_mentioning(dir, name, id)) {
    for (const std::string& named : records::named_file_names(other))
      if (named == name) return true;
  }
  return false;
}

}  // namespace

http::Response search_insight(AccessGate& gate, const RecordsConfig& config, const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  const std::string query = unicode::trim(request.query_param("q").value_or(""));
  if (auto refusal = query_refusal(query)) return std::move(*refusal);
  const std::optional<std::int64_t> owner = _caller_uid(request);
  if (!owner) return http::Response::json(200, results_reply({}));
  // The whole query is one keyword: two words match only together, blank included.
  std::vector<std::string> keywords;
  if (!query.empty()) keywords.push_back(query);
  return http::Response::json(
      200, results_reply(find_matching(config.recordings_dir, *owner, std::nullopt, std::nullopt, keywords,
                                       config.keys, request.client_gone.get())));
}

http::Response get_insight_session(AccessGate& gate, const RecordsConfig& config,
                                   const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  std::optional<db::SessionRow> row = owned_record(config, request);
  if (!row) return not_found();
  // A long transcript is decrypted and written out as its answer: that much memory comes from the
  // incoming budget, as a body of its size would.
  if (row->encrypted_text && !request.hold_memory(row->encrypted_text->size()))
    return http::Response::json(503, Json{{"error", "Server busy; try again shortly"}});

  const std::optional<std::string> note =
      records::read_soap_note(config.recordings_dir, row->soap_path, config.keys);
  Json view;
  try {
    if (!row->encrypted_text) throw crypto::CryptoError("no transcript");
    std::string text = crypto::decrypt_data(*row->encrypted_text, config.keys);
    row->encrypted_text
        .reset();  // a long transcript is then held as its text and its answer, not also its token
    view = Json{{"id", row->id},
                {"date", or_null(row->created_at)},
                {"text", std::move(text)},
                {"tags", or_null(row->tags)},
                {"summary", row->summary.value_or("")},
                {"continued_from_session_id", or_null(row->continued_from_session_id)},
                {"has_audio", given(row->audio_path)},
                {"audio_parts", records::_audio_parts(*row).size()},
                {"soap_note", or_null(note)}};
  } catch (const std::exception&) {
    return http::Response::json(500, Json{{"error", "Decryption failed"}});
  }
  return http::Response::json(200, view);
}

http::Response delete_insight_session(AccessGate& gate, const RecordsConfig& config,
                                      const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  const std::optional<db::SessionRow> owned = owned_record(config, request);
  if (!owned) return not_found();

  // The row goes first, and its files are those it named as it went: a continuation or a revision stored
  // before it is removed with it, and one that comes after finds no record (gone by another deletion
  // meanwhile: not found either).
  const std::optional<db::SessionRow> row = db::delete_session(config.recordings_dir, owned->id);
  if (!row) return not_found();
  // Whatever a removal does, the others are tried; the origin meta file stays. Files are found in this data
  // directory by name, and one that another row also names (a copied or tampered row) stays for that row.
  for (const records::Removal& removal : records::deletion_set(config.recordings_dir, *row)) {
    if (named_by_another_row(config.recordings_dir, removal.path, row->id)) {
      log::line("[delete-session] kept " + removal.path.filename().string() + ": another record names it");
      continue;
    }
    const std::optional<std::string> failure = records::remove_if_exists(removal.path);
    if (!failure) continue;
    if (removal.column.empty()) {
      log::line("[delete-session] prev audio remove failed: " + *failure);
    } else {
      log::line("[delete-session] file remove failed (" + removal.column + "): " + *failure);
    }
  }
  log::line("Session deleted: " + std::to_string(row->id));
  return http::Response::json(200, Json{{"ok", true}});
}

http::Response get_session_audio(AccessGate& gate, const RecordsConfig& config,
                                 const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  const std::optional<db::SessionRow> row = owned_record(config, request);
  const std::vector<std::string> parts = row ? records::_audio_parts(*row) : std::vector<std::string>{};
  if (parts.empty()) return http::Response::text(404, kAudioNotFound);

  const std::optional<std::int64_t> index = requested_part(request.query_param("part"), parts.size());
  if (!index || *index < 0 || *index >= static_cast<std::int64_t>(parts.size()))
    return http::Response::text(404, kAudioNotFound);

  const std::string& stored = parts[static_cast<std::size_t>(*index)];
  try {
    const std::optional<std::filesystem::path> path =
        records::record_file_path(config.recordings_dir, stored);
    if (!path)
      throw records::FileError("the record names no recording file: " + unicode::prefix(stored, 200));
    // A Range header is not honoured: the whole recording goes in one answer. It is verified here, before
    // the answer starts, and then deciphered piece by piece as it is sent.
    return http::Response::streamed(
        200, std::make_shared<RecordingBody>(records::open_recording(*path, config.keys)),
        audio_content_type(path->string()));
  } catch (const std::exception& e) {
    log::line(std::string("Audio stream error: ") + e.what());
    return http::Response::text(500, "Error streaming audio");
  }
}

void register_record_routes(http::Router& router, std::shared_ptr<AccessGate> gate,
                            std::shared_ptr<const RecordsConfig> config) {
  router.add("GET", "/insight/search", [gate, config](const http::Request& request) {
    return search_insight(*gate, *config, request);
  });
  router.add("GET", "/insight/session/<int:session_id>", [gate, config](const http::Request& request) {
    return get_insight_session(*gate, *config, request);
  });
  router.add("DELETE", "/insight/session/<int:session_id>", [gate, config](const http::Request& request) {
    return as_record_write(*config, http::Response::json(503, Json{{"error", STOPPING_MESSAGE}}),
                           [&] { return delete_insight_session(*gate, *config, request); });
  });
  router.add("GET", "/insight/audio/<int:session_id>", [gate, config](const http::Request& request) {
    return get_session_audio(*gate, *config, request);
  });
}

}  // namespace kivo::records_api
