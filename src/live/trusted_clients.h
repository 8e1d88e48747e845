// The set of trusted connections: the Socket.IO ids of connections that registered with this start's trust
// token and have not closed. An id enters on a successful register_client and leaves when its connection
// closes; nothing else removes it. It starts empty at every start, so trust never outlives the process.
// The Socket.IO layer runs a connection's disconnect handler only after every event it received has been
// handled, so no registration can arrive after its connection's removal.
//
// Threads: any. Each call holds the set's own mutex for its one step and nothing else while holding it.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace kivo::live {

class TrustedClients {
 public:
  void add(const std::string& sid);
  // The connection closed.
  void remove(const std::string& sid);
  bool contains(const std::string& sid) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> sids_;
};

// The process-wide set (TRUSTED_SIDS) that `_trusted` reads.
TrustedClients& trusted_clients();

}  // namespace kivo::live
