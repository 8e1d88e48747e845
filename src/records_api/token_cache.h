// The token cache: for each access token (the Authorization header value, character for character) the
// system time of its last acceptance by the cloud service. Kept in memory only; an entry is removed when a
// check of that token refuses it, and an entry older than the lifetime is worth nothing, so it is dropped
// whenever another acceptance is written. Tokens are as large as a caller makes its header, so the cache
// also holds at most `max_bytes` of them: past that the oldest acceptances go first, which costs their
// tokens one more cloud check and nothing else. Its mutex is held for one lookup, write or removal and
// never across anything else, so it may be used from any number of request threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kivo::records_api {

class TokenCache {
 public:
  // What one entry costs beside its token's characters: the map node, the age index node, the hash slot.
  static constexpr std::size_t kEntryOverhead = 128;
  static constexpr std::size_t kDefaultMaxBytes = 8 * 1024 * 1024;

  explicit TokenCache(double lifetime_seconds, std::size_t max_bytes = kDefaultMaxBytes)
      : lifetime_(lifetime_seconds), max_bytes_(max_bytes) {}
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  std::optional<double> accepted_at(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second.when;
  }

  // Records an acceptance stamped `when`, then drops what has run out by `now` and, while the cache holds
  // more than its bound, the oldest acceptances.
  void set_accepted(const std::string& token, double when, double now) {
    std::lock_guard lock(mutex_);
    auto [it, added] = entries_.try_emplace(token);
    if (added) {
      bytes_ += cost(token);
    } else {
      by_age_.erase(it->second.age);
    }
    it->second.when = when;
    it->second.age = by_age_.emplace(when, &it->first);
    while (!by_age_.empty()) {
      auto oldest = by_age_.begin();
      if (now - oldest->first < lifetime_ && bytes_ <= max_bytes_) break;
      erase_locked(entries_.find(*oldest->second));
    }
  }

  void remove(const std::string& token) {
    std::lock_guard lock(mutex_);
    erase_locked(entries_.find(token));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The bytes the entries are counted as holding (their tokens and kEntryOverhead each).
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // The keys of entries_, oldest acceptance first; a map node's key stays where it is until it is erased.
  using AgeIndex = std::multimap<double, const std::string*>;
  struct Entry {
    double when = 0;
    AgeIndex::iterator age;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  static std::size_t cost(const std::string& token) { return token.size() + kEntryOverhead; }

  void erase_locked(Entries::iterator it) {
    if (it == entries_.end()) return;
    by_age_.erase(it->second.age);
    bytes_ -= cost(it->first);
    entries_.erase(it);
  }

  const double lifetime_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  Entries entries_;
  AgeIndex by_age_;
  std::size_t bytes_ = 0;
};

}  // namespace kivo::records_api
