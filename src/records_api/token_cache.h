// The token cache: for each access token (the Authorization header value, character for character) the
// system time of its last acceptance by the cloud service. Kept in memory only, never pruned; an entry is
// removed only when a check of that token refuses it. Its mutex is held for one lookup, write or removal
// and never across anything else, so it may be used from any number of request threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kivo::records_api {

class TokenCache {
 public:
  std::optional<double> accepted_at(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void set_accepted(const std::string& token, double when) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(token, when);
  }

  void remove(const std::string& token) {
    std::lock_guard lock(mutex_);
    entries_.erase(token);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> entries_;
};

}  // namespace kivo::records_api
