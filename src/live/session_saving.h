// Storing consultations from the live channel: the save of the consultation in progress (save_session)
// and the revisions of a saved record's transcript and SOAP note (update_session_text,
// update_session_soap), with the pieces they share: the auto-tags and the one-line summary.
//
// The handlers take the sender's id and the event's payload values; each tests the sender's trust first
// and finds records only through their owner. What a handler writes goes into new record files that are
// complete and synced before a row names them. They keep no state of their own and run on the Socket.IO
// worker threads, any number at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_utils/key_ring.h"
#include "platform/json.h"
#include "platform/socketio/server.h"

namespace kivo::live {

// The tags of a scan text: every entry of TAG_KEYWORDS that occurs in it, in table order, joined by ","
// ("General" when none does). The scan text of a save is its transcript and SOAP note joined by a blank,
// which may be given as the two texts, so that a long transcript is not copied to be joined.
std::string auto_tags(std::string_view scan_text, std::string_view more_text = {});

// The one-line summary of a transcript: its first non-blank line, trimmed (Unicode white space), whole when
// at most 60 characters long, otherwise its first 58 characters and "…". Empty for a blank text.
std::string _make_session_summary(std::string_view text);

struct SessionEvents {
  sio::Namespace& ns;
  std::filesystem::path recordings_dir;
  crypto::KeyRing keys;  // new files and tokens are made with keys.current()

  sio::Ack handle_save_session(const std::string& sid, Json payload);
  sio::Ack handle_update_session_text(const std::string& sid, const Json& payload);
  sio::Ack handle_update_session_soap(const std::string& sid, const Json& payload);
};

}  // namespace kivo::live
