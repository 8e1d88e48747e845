// save_session: the consultation in progress becomes a stored record. The record files are written first
// (SOAP note, origin metadata, recording, transcript, all with one file stamp), then the row is inserted,
// or an earlier record of the same owner is continued in place; the sender hears the outcome through
// save_status and session_saved before its acknowledgement.
//
// The pending recording is taken out under its lock at the recording step, so a hand-over during the
// save stays pending and two saves never store the same recording. It is put back when the save fails
// before its row is stored (and nothing newer arrived meanwhile), so a save the client is told failed
// never costs it the recording: the file already written stays on disk unreferenced, and the next save
// writes the recording again.
#include "live/session_saving.h"

#include <stdexcept>
#include <string>

#include "crypto_utils/fernet.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "live/live.h"
#include "live/pending_recording.h"
#include "live/tag_keywords.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "records_api/caller_identity.h"
#include "records_api/whole_number.h"

namespace kivo::live {
namespace {

constexpr char kLoginMessage[] = "로그인 정보가 없어 저장하지 못했습니다. 다시 로그인해 주세요.";
constexpr char kNoTextMessage[] = "저장할 대화 내용이 없습니다. 음성이 인식되지 않았습니다.";

constexpr std::size_t kSummaryLength = 60;
constexpr std::size_t kCutSummaryLength = 58;

sio::Ack ack_text(const char* text) { return sio::Ack::value(Json(text)); }

// The text of a field that is a text; empty for one that is absent. Throws for any other value.
std::string text_field(const Json& payload, const char* name) {
  const Json& value = field(payload, name);
  if (!is_given(value)) return {};
  if (!value.is_string()) throw std::runtime_error(std::string(name) + " is not a text");
  return value.get<std::string>();
}

// Writes the pending recording as its record file, streamed through the cipher: the bytes as they are, or
// a text one byte per character, never copied whole.
std::string write_recording(const std::filesystem::path& dir, const std::string& stamp, const Recording& rec,
                            const std::string& ext, const std::string& key) {
  if (!rec.storable()) throw std::runtime_error("the recording is a text with a character above U+00FF");
  return records::write_record_from(
      dir, records::Kind::kRecording, stamp, [&rec](const auto& put) { rec.store_pieces(put); }, key, ext);
}

}  // namespace

std::string auto_tags(std::string_view scan_text, std::string_view more_text) {
  std::string tags;
  for (std::string_view keyword : TAG_KEYWORDS) {
    // Byte substrings of valid UTF-8 are character substrings. No keyword holds a blank, so none can span
    // the blank that would join the two texts.
    if (scan_text.find(keyword) == std::string_view::npos &&
        more_text.find(keyword) == std::string_view::npos)
      continue;
    if (!tags.empty()) tags += ',';
    tags += keyword;
  }
  return tags.empty() ? "General" : tags;
}

std::string _make_session_summary(std::string_view text) {
  // Views, not copies: of a transcript of many megabytes only its first line is kept.
  const std::string_view trimmed = unicode::trim_end(unicode::trim_start(text));
  if (trimmed.empty()) return {};
  const std::string_view line = unicode::trim_end(unicode::trim_start(trimmed.substr(0, trimmed.find('\n'))));
  if (unicode::length(line) <= kSummaryLength) return std::string(line);
  return unicode::prefix(line, kCutSummaryLength) + "…";
}

sio::Ack SessionEvents::handle_save_session(const std::string& sid, Json payload) {
  if (!_trusted(sid)) return ack_text("denied");
  if (!payload.is_object()) return sio::Ack::none();

  auto emit_error = [&](const std::string& message) {
    Json status = Json::object();
    status["status"] = "error";
    status["message"] = message;
    ns.emit_to(sid, "save_status", {std::move(status)});
  };
  auto fail = [&](const std::string& error) {
    log::line("Error saving session: " + error);
    emit_error(error);
    return sio::Ack::empty();
  };

  const std::optional<std::int64_t> owner = records_api::_uid_from_token(field(payload, "owner_token"));
  if (!owner) {
    emit_error(kLoginMessage);
    return ack_text("denied");
  }

  // The record this save continues, when it names one of the owner's own.
  bool continuing = false;
  std::int64_t continued_id = 0;
  const Json& continued_value = field(payload, "continued_from_session_id");
  if (is_given(continued_value)) {
    const std::optional<std::int64_t> id = records_api::whole_number(continued_value);
    if (!id) return sio::Ack::none();
    try {
      // Another clinician's record, or none: this save makes a new record, and nothing tells the drop.
      continuing = records_api::_owned_row(recordings_dir, *id, owner).has_value();
      continued_id = *id;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  Json* text_field_value = mutable_field(payload, "text");
  const Json& text_value = text_field_value ? *text_field_value : field(payload, "text");
  if (!is_given(text_value)) {
    latest_audio_blob().clear();
    emit_error(kNoTextMessage);
    return sio::Ack::empty();
  }
  if (!text_value.is_string()) return fail("text is not a text");
  const std::string& text = text_value.get_ref<const std::string&>();

  const std::string stamp = records::file_stamp();

  std::string soap_note;
  std::optional<std::string> soap_path;
  try {
    soap_note = text_field(payload, "soap_note");
    if (!soap_note.empty())
      soap_path =
          records::write_record(recordings_dir, records::Kind::kSoapNote, stamp, soap_note, keys.current());
  } catch (const std::exception& e) {
    log::line(std::string("Error saving SOAP to file: ") + e.what());
  }

  std::optional<std::string> meta_path;
  const Json& meta = field(payload, "meta");
  if (is_given(meta)) {
    try {
      meta_path = records::write_record(recordings_dir, records::Kind::kMeta, stamp, python_json(meta, false),
                                        keys.current());
    } catch (const std::exception& e) {
      log::line(std::string("Error saving origin meta: ") + e.what());
    }
  }

  PendingRecording::Taken taken;
  try {
    std::optional<std::string> audio_path;
    taken = latest_audio_blob().take();
    if (taken.recording && !taken.recording->empty()) {
      const Json& mime = field(payload, "audio_mime");
      const std::string ext = records::audio_extension(mime.is_string() ? mime.get<std::string>() : "");
      audio_path = write_recording(recordings_dir, stamp, *taken.recording, ext, keys.current());
      log::line("Audio saved and encrypted: " + *audio_path);
    } else {
      latest_audio_blob().put_back(std::move(taken));
    }

    std::string token = crypto::encrypt_data(text, keys.current());
    std::string tags = auto_tags(text, soap_note);
    const std::string transcript_path =
        records::write_token(recordings_dir, records::Kind::kTranscript, stamp, token);
    std::optional<std::string> source;
    if (is_given(field(payload, "source"))) source = python_json(field(payload, "source"), false);
    std::string summary = _make_session_summary(text);
    // The text is in its token now: let go of it, so a long transcript is not held beside its token and
    // the store's copy of it.
    *text_field_value = nullptr;

    std::optional<std::int64_t> session_id;
    if (continuing) {
      db::ContentUpdate update;
      update.encrypted_text = std::move(token);
      update.tags = tags;
      update.summary = summary;
      update.audio_path = audio_path;
      update.soap_path = soap_path;
      update.source = source;
      update.meta_path = meta_path;
      session_id = db::update_session_content(recordings_dir, continued_id, update);
      // A record deleted since it was looked up stores nothing: this save then makes a new record, as for
      // a continuation dropped at the lookup, rather than report a save that left its files unnamed.
      if (session_id) log::line("이어 진료: 세션 " + std::to_string(*session_id) + " 갱신(신규 미생성)");
      token = std::move(update.encrypted_text);
    }
    if (!session_id) {
      db::NewSession row;
      row.encrypted_text = std::move(token);
      row.file_path = transcript_path;
      row.tags = std::move(tags);
      row.audio_path = audio_path;
      row.soap_path = soap_path;
      row.summary = std::move(summary);
      row.source = std::move(source);
      row.meta_path = meta_path;
      row.owner_user_id = owner;
      session_id = db::insert_session(recordings_dir, row);
    }
    // Stored: the recording taken for this save is done with.
    taken.recording.reset();

    log::line("Session saved and encrypted: " + transcript_path);
    Json status = Json::object();
    status["status"] = "success";
    status["path"] = transcript_path;
    ns.emit_to(sid, "save_status", {std::move(status)});
    Json saved = Json::object();
    saved["session_id"] = *session_id;
    ns.emit_to(sid, "session_saved", {std::move(saved)});
    return sio::Ack::empty();
  } catch (const std::exception& e) {
    latest_audio_blob().put_back(std::move(taken));
    return fail(e.what());
  }
}

}  // namespace kivo::live
