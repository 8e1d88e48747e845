#include "live/pending_recording_handlers.h"

#include <span>
#include <string>

#include "platform/log.h"
#include "platform/unicode.h"
#include "platform/wav.h"

namespace kivo::live {
namespace {

sio::Ack ack(const char* text) { return sio::Ack::value(Json(text)); }

std::optional<Recording::Bytes> byte_list(const Json& list) {
  Recording::Bytes out;
  out.reserve(list.size());
  for (const Json& item : list) {
    if (item.is_number_unsigned()) {
      const auto v = item.get<std::uint64_t>();
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (item.is_number_integer()) {
      const auto v = item.get<std::int64_t>();
      if (v < 0 || v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<Recording::Bytes> segment_bytes(Json& value) {
  if (is_bytes(value)) return std::move(static_cast<Recording::Bytes&>(value.get_binary()));
  if (value.is_string()) {
    std::optional<std::string> latin1 = unicode::to_latin1(value.get_ref<const std::string&>());
    if (!latin1) return std::nullopt;
    return Recording::Bytes(latin1->begin(), latin1->end());
  }
  if (value.is_array()) return byte_list(value);
  return std::nullopt;
}

sio::Ack handle_audio_blob(PendingRecording& pending, bool trusted, std::vector<Json> args) {
  if (!trusted) return ack("denied");
  Json& payload = args.at(0);
  Recording recording;
  if (payload.is_string()) {
    recording.value = std::move(payload.get_ref<std::string&>());
  } else if (std::optional<Recording::Bytes> bytes =
                 payload.is_null() ? std::nullopt : segment_bytes(payload)) {
    recording.value = std::move(*bytes);
  } else {
    // Null, a number or a map is no recording. It still replaces the earlier one, which belongs to another
    // consultation and must not be saved with this one; keeping this value would only make the save fail.
    pending.clear();
    return sio::Ack::none();
  }
  const std::size_t n = recording.length();
  pending.replace(std::move(recording));
  log::line("Received audio blob: " + std::to_string(n) + " bytes");
  return ack("ok");
}

sio::Ack handle_audio_segments(PendingRecording& pending, bool trusted, std::vector<Json> args) {
  if (!trusted) return ack("denied");
  Json& payload = args.at(0);
  if (!is_given(payload)) return ack("ok");

  // Every segment is turned before anything is replaced: one that cannot be leaves everything as it was.
  std::vector<Recording::Bytes> segments;
  auto add = [&](Json& value) {
    std::optional<Recording::Bytes> bytes = segment_bytes(value);
    if (!bytes) return false;
    if (!bytes->empty()) segments.push_back(std::move(*bytes));
    return true;
  };
  if (payload.is_array()) {
    segments.reserve(payload.size());
    for (Json& item : payload)
      if (!add(item)) return sio::Ack::none();
  } else if (!add(payload)) {
    return sio::Ack::none();
  }

  if (segments.empty()) return ack("ok");
  if (segments.size() == 1) {
    pending.replace(Recording{std::move(segments.front())});
    return ack("ok");
  }

  std::vector<std::span<const std::uint8_t>> views(segments.begin(), segments.end());
  wav::MergeResult merged = wav::merge(views);
  if (merged.file) {
    const std::size_t n = merged.file->size();
    pending.replace(Recording{std::move(*merged.file)});
    log::line("Merged " + std::to_string(segments.size()) + " audio segments -> " + std::to_string(n) +
              " bytes");
  } else {
    log::line("Audio merge failed (" + merged.error + "); keeping first segment");
    pending.replace(Recording{std::move(segments.front())});
  }
  return ack("ok");
}

sio::Ack handle_clear_audio_blob(PendingRecording& pending, bool trusted) {
  if (!trusted) return ack("denied");
  pending.clear();
  return ack("ok");
}

}  // namespace kivo::live
