// The pending recording: the last recording that a trusted client handed over, held in memory until a
// save writes it into a record file. One per process, shared by all clients, absent at start.
//
// Every operation holds the recording's own mutex for its short step only, never while anything else is
// locked; values are moved in and out, never copied, and a replaced recording is freed after the lock is
// released. A save takes the recording out with take() and, when it fails before the recording's file is
// in place, offers it back with put_back(), which succeeds only when nothing was handed over or cleared in
// between: so a recording handed over during a save is never lost, a cleared one never comes back, and
// two saves never both get the same recording. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/byte_buffer.h"

namespace kivo::live {

// A recording as handed over: bytes, or the text a client sent instead (one character per byte).
struct Recording {
  using Bytes = ByteBuffer;
  std::variant<Bytes, std::string> value;

  const Bytes* bytes() const { return std::get_if<Bytes>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  bool empty() const;
  // Bytes, or characters of a text: the {n} of the hand-over's log line.
  std::size_t length() const;
  // Whether store_pieces can pass the recording on: bytes always, a text when no character is above
  // U+00FF.
  bool storable() const;
  // Passes the bytes to store to `put` in consecutive pieces, never copying the whole: the bytes
  // themselves, or a text one byte per character. False, and `put` is never called, when the text holds a
  // character above U+00FF or is not UTF-8.
  bool store_pieces(const std::function<void(std::string_view)>& put) const;
};

class PendingRecording {
 public:
  struct Taken {
    std::optional<Recording> recording;  // empty when nothing was pending
    std::uint64_t generation = 0;        // the state it was taken from; put_back() compares it
  };

  // A hand-over: `recording` becomes pending, replacing whatever was.
  void replace(Recording recording);
  // Makes the pending recording absent.
  void clear();
  // Moves the pending recording out, leaving it absent.
  Taken take();
  // Makes a taken recording pending again, only when no replace() or clear() happened since it was taken.
  // Returns whether it did.
  bool put_back(Taken&& taken);
  bool holding() const;

 private:
  mutable std::mutex mu_;
  std::optional<Recording> value_;
  std::uint64_t generation_ = 0;  // counts replacements and clears
};

// The process-wide pending recording.
PendingRecording& latest_audio_blob();

}  // namespace kivo::live
