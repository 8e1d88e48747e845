#include "live/pending_recording.h"

#include "platform/unicode.h"

namespace kivo::live {

bool Recording::empty() const {
  return std::visit([](const auto& v) { return v.empty(); }, value);
}

std::size_t Recording::length() const {
  if (const Bytes* b = bytes()) return b->size();
  return unicode::length(*text());
}

bool Recording::storable() const { return bytes() != nullptr || unicode::fits_latin1(*text()); }

bool Recording::store_pieces(const std::function<void(std::string_view)>& put) const {
  if (const Bytes* b = bytes()) {
    put(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    return true;
  }
  constexpr std::size_t kPiece = 256 * 1024;
  return unicode::to_latin1_pieces(*text(), kPiece, put);
}

void PendingRecording::replace(Recording recording) {
  std::optional<Recording> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(value_);
    value_ = std::move(recording);
    ++generation_;
  }
}

void PendingRecording::clear() {
  std::optional<Recording> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(value_);
    value_.reset();
    ++generation_;
  }
}

PendingRecording::Taken PendingRecording::take() {
  std::lock_guard lock(mu_);
  Taken taken{std::move(value_), generation_};
  value_.reset();
  return taken;
}

bool PendingRecording::put_back(Taken&& taken) {
  if (!taken.recording) return false;
  std::lock_guard lock(mu_);
  if (generation_ != taken.generation || value_) return false;
  value_ = std::move(taken.recording);
  taken.recording.reset();
  return true;
}

bool PendingRecording::holding() const {
  std::lock_guard lock(mu_);
  return value_.has_value();
}

PendingRecording& latest_audio_blob() {
  static PendingRecording instance;
  return instance;
}

}  // namespace kivo::live
