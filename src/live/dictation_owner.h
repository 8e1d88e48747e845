// Who holds dictation ("KIVO Voice"): at most one connection at a time, with the flag `cv` of the claim
// that made it the holder. A claim with the flag takes dictation over from a holder whose claim had none;
// every other held dictation stays where it is until its holder releases it or closes.
//
// Threads: any. Every operation holds the record's own mutex from its test to its change, so two claims at
// the same moment cannot both win. The caller must hold no other lock of the live channel.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kivo::live {

class DictationOwner {
 public:
  // Called, still under the record's lock and before the record changes, with the id of a holder that has
  // just lost dictation to `sid`. It must not block or call back into this object.
  using RevokeNotice = std::function<void(const std::string& displaced_sid)>;

  // Decides a claim by `sid` (already known to be trusted). Granted when nobody holds dictation, when
  // `sid` is the holder (its flag is replaced by `flag`), or when `flag` is set and the holder's is not.
  bool claim(const std::string& sid, bool flag, const RevokeNotice& notify_displaced);
  // Frees dictation when `sid` holds it; answers whether it did.
  bool release(const std::string& sid);

  std::optional<std::string> holder() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> sid_;
  bool cv_ = false;
};

// The process-wide record (_kivovoice_owner).
DictationOwner& dictation_owner();

}  // namespace kivo::live
