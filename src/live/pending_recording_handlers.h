// The hand-over events of the pending recording: a whole recording (save_audio_blob), WAV segments merged
// into one file (save_audio_segments), and the discard at the start of a recording (clear_audio_blob).
//
// Each handler gets the outcome of the sender's trust test and the event's payload values by value, so
// binary payloads are moved, never copied. Segments are turned into bytes and merged on the handler's own
// data; only the final replacement touches the pending recording. Called from the Socket.IO worker
// threads, any number at once.
#pragma once

#include <optional>
#include <vector>

#include "live/pending_recording.h"
#include "platform/json.h"
#include "platform/socketio/server.h"

namespace kivo::live {

// One value: the recording, bytes or text. Anything else (null, a number, a map) makes the pending
// recording absent, without an answer.
sio::Ack handle_audio_blob(PendingRecording& pending, bool trusted, std::vector<Json> args);
// One value: a list of segments, or one segment.
sio::Ack handle_audio_segments(PendingRecording& pending, bool trusted, std::vector<Json> args);
sio::Ack handle_clear_audio_blob(PendingRecording& pending, bool trusted);

// A segment as bytes: bytes as they are (moved out of `value`), a text one byte per character up to
// U+00FF, or a list of integers 0..255. Empty optional for anything else.
std::optional<Recording::Bytes> segment_bytes(Json& value);

}  // namespace kivo::live
