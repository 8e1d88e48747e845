#include "live/dictation_owner.h"

namespace kivo::live {

bool DictationOwner::claim(const std::string& sid, bool flag, const RevokeNotice& notify_displaced) {
  std::lock_guard lock(mutex_);
  const bool free = !sid_.has_value();
  const bool is_holder = !free && *sid_ == sid;
  if (!free && !is_holder && !(flag && !cv_)) return false;
  if (!free && !is_holder && notify_displaced) notify_displaced(*sid_);
  sid_ = sid;
  cv_ = flag;
  return true;
}

bool DictationOwner::release(const std::string& sid) {
  std::lock_guard lock(mutex_);
  if (!sid_ || *sid_ != sid) return false;
  sid_.reset();
  cv_ = false;
  return true;
}

std::optional<std::string> DictationOwner::holder() const {
  std::lock_guard lock(mutex_);
  return sid_;
}

DictationOwner& dictation_owner() {
  static DictationOwner record;
  return record;
}

}  // namespace kivo::live
