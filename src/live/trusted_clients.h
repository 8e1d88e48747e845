// The set of trusted connections: the Socket.IO ids of connections that registered with this start's trust
// token and have not closed. An id enters on a successful register_client and leaves when its connection
// closes; nothing else removes it. It starts empty at every start, so trust never outlives the process.
//
// A connection's events may still be running when its disconnect is handled, so a registration can arrive
// after the removal. The most recently closed ids are remembered and never enter again; ids are never
// reused, and such late events come within moments of the close, so a bounded memory suffices.
//
// Threads: any. Each call holds the set's own mutex for its one step and nothing else while holding it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kivo::live {

class TrustedClients {
 public:
  // Answers false, adding nothing, when the connection has already closed.
  bool add(const std::string& sid);
  // The connection closed.
  void remove(const std::string& sid);
  bool contains(const std::string& sid) const;

 private:
  static constexpr std::size_t kRememberedClosed = 4096;

  mutable std::mutex mutex_;
  std::unordered_set<std::string> sids_;
  std::unordered_set<std::string> closed_;
  std::deque<std::string> closed_order_;  // oldest first, for forgetting
};

// The process-wide set (TRUSTED_SIDS) that `_trusted` reads.
TrustedClients& trusted_clients();

}  // namespace kivo::live
