#include "live/trusted_clients.h"

#include "live/live.h"

namespace kivo::live {

void TrustedClients::add(const std::string& sid) {
  std::lock_guard lock(mutex_);
  sids_.insert(sid);
}

void TrustedClients::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  sids_.erase(sid);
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
