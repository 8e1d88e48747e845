// update_session_text and update_session_soap: the owner of a saved record replaces its transcript (the
// corrected one that a SOAP request brought back) or its SOAP note (as the clinician reviewed it).
//
// A revised transcript goes into the row only; the transcript file keeps what was saved. A revised note
// replaces the record's note file through a temporary file renamed over it, so readers see the old note or
// the new one, never a part; a record without a note gets a new file under a name no other file has. Two
// revisions of one record at once are not ordered: each writes whole files of its own and the row names
// one of them. A revision that finds its record deleted once its note is written removes that note, so a
// deleted record's note never comes back.
#include <stdexcept>
#include <string>

#include "crypto_utils/fernet.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "live/live.h"
#include "live/session_saving.h"
#include "platform/log.h"
#include "records_api/caller_identity.h"
#include "records_api/whole_number.h"

namespace kivo::live {
namespace {

sio::Ack ack_text(const char* text) { return sio::Ack::value(Json(text)); }

sio::Ack soap_answer(bool ok, const std::string& message = {}) {
  Json answer = Json::object();
  answer["ok"] = ok;
  if (!ok) answer["message"] = message;
  return sio::Ack::value(std::move(answer));
}

// A revision whose record was deleted while its note was written: the note goes the way of its record.
sio::Ack note_of_deleted_record(const std::filesystem::path& path) {
  if (const std::optional<std::string> failure = records::remove_if_exists(path))
    log::line("[update-soap] note of a deleted record not removed: " + *failure);
  return soap_answer(false, "session not found");
}

}  // namespace

sio::Ack SessionEvents::handle_update_session_text(const std::string& sid, const Json& payload) {
  if (!_trusted(sid)) return ack_text("denied");
  if (!payload.is_object()) return sio::Ack::none();
  const Json& id_value = field(payload, "session_id");
  const Json& text = field(payload, "text");
  if (!is_given(id_value) || !is_given(text)) return ack_text("ok");
  try {
    const std::optional<std::int64_t> session_id = records_api::whole_number(id_value);
    if (!session_id) throw std::runtime_error("session_id is not an integer");
    const std::optional<db::SessionRow> row = records_api::_owned_row(
        recordings_dir, *session_id, records_api::_uid_from_token(field(payload, "owner_token")));
    if (!row) return ack_text("denied");
    if (!text.is_string()) throw std::runtime_error("text is not a text");
    const std::string& new_text = text.get_ref<const std::string&>();

    // The tags stay those of the save; the other paths, the history and the owner are not passed, so
    // they stay as they are.
    db::ContentUpdate update;
    update.encrypted_text = crypto::encrypt_data(new_text, keys.current());
    update.tags = row->tags.value_or("");
    update.summary = _make_session_summary(new_text);
    // Deleted since the lookup: nothing was stored, which is the caller's missing record.
    if (!db::update_session_content(recordings_dir, *session_id, update)) return ack_text("denied");
    return ack_text("ok");
  } catch (const std::exception& e) {
    log::line(std::string("Error updating session text: ") + e.what());
    return ack_text("error");
  }
}

sio::Ack SessionEvents::handle_update_session_soap(const std::string& sid, const Json& given_payload) {
  if (!_trusted(sid)) return soap_answer(false, "denied");
  static const Json kEmptyMap = Json::object();
  const Json& payload = given_payload.is_null() ? kEmptyMap : given_payload;
  const std::optional<std::int64_t> session_id =
      payload.is_object() ? records_api::whole_number(field(payload, "session_id")) : std::nullopt;
  if (!session_id) return soap_answer(false, "invalid session id");
  const Json& note = field(payload, "soap_note");

  std::optional<db::SessionRow> row;
  try {
    row = records_api::_owned_row(recordings_dir, *session_id,
                                  records_api::_uid_from_token(field(payload, "owner_token")));
  } catch (const std::exception& e) {
    // The store could not be read: the event ends unanswered and nothing changes.
    log::error(std::string("[update-soap] session lookup failed: ") + e.what());
    return sio::Ack::none();
  }
  if (!row) return soap_answer(false, "session not found");

  try {
    if (is_given(note) && !note.is_string()) throw std::runtime_error("soap_note is not a text");
    const std::string text = is_given(note) ? note.get<std::string>() : std::string();
    // The note is rewritten where this data directory holds it; a stored path that names no note file
    // here gets a new file, as a record without a note does.
    std::string path;
    if (const std::optional<std::filesystem::path> note_file =
            records::record_file_path(recordings_dir, row->soap_path)) {
      path = *row->soap_path;  // the row keeps the path it holds
      // The row is written first, though it names the same file: a store that cannot be written fails the
      // revision before the note changes.
      if (!db::set_session_soap_path(recordings_dir, *session_id, path))
        return soap_answer(false, "session not found");
      records::rewrite_soap_note(*note_file, text, keys.current());
      // A deletion since the row's write may have removed the old note, which this write then put back.
      if (!db::get_session(recordings_dir, *session_id)) return note_of_deleted_record(*note_file);
    } else {
      path = records::write_record(recordings_dir, records::Kind::kSoapNote, records::file_stamp(), text,
                                   keys.current());
      if (!db::set_session_soap_path(recordings_dir, *session_id, path)) return note_of_deleted_record(path);
    }
    log::line("SOAP updated for session " + std::to_string(*session_id));
    return soap_answer(true);
  } catch (const std::exception& e) {
    log::line(std::string("[update-soap] failed: ") + e.what());
    return soap_answer(false, e.what());
  }
}

}  // namespace kivo::live
