#include "live/trusted_clients.h"

#include "live/live.h"

namespace kivo::live {

bool TrustedClients::add(const std::string& sid) {
  std::lock_guard lock(mutex_);
  if (closed_.count(sid)) return false;
  sids_.insert(sid);
  return true;
}

void TrustedClients::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  sids_.erase(sid);
  if (!closed_.insert(sid).second) return;
  closed_order_.push_back(sid);
  if (closed_order_.size() > kRememberedClosed) {
    closed_.erase(closed_order_.front());
    closed_order_.pop_front();
  }
}

bool TrustedClients::contains(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  return sids_.count(sid) != 0;
}

TrustedClients& trusted_clients() {
  static TrustedClients set;
  return set;
}

bool _trusted(const std::string& sid) { return !sid.empty() && trusted_clients().contains(sid); }

}  // namespace kivo::live
