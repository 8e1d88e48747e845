#include "platform/socketio/adapter.h"

namespace kivo::sio {

void Adapter::join(const std::string& sid, const std::string& room) {
  rooms_[room].insert(sid);
  by_sid_[sid].insert(room);
}

void Adapter::leave(const std::string& sid, const std::string& room) {
  auto r = rooms_.find(room);
  if (r != rooms_.end()) {
    r->second.erase(sid);
    if (r->second.empty()) rooms_.erase(r);
  }
  auto s = by_sid_.find(sid);
  if (s != by_sid_.end()) {
    s->second.erase(room);
    if (s->second.empty()) by_sid_.erase(s);
  }
}

void Adapter::leave_all(const std::string& sid) {
  auto s = by_sid_.find(sid);
  if (s == by_sid_.end()) return;
  for (const auto& room : s->second) {
    auto r = rooms_.find(room);
    if (r == rooms_.end()) continue;
    r->second.erase(sid);
    if (r->second.empty()) rooms_.erase(r);
  }
  by_sid_.erase(s);
}

std::vector<std::string> Adapter::members(const std::string& room) const {
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return {};
  return {r->second.begin(), r->second.end()};
}

std::vector<std::string> Adapter::rooms_of(const std::string& sid) const {
  auto s = by_sid_.find(sid);
  if (s == by_sid_.end()) return {};
  return {s->second.begin(), s->second.end()};
}

}  // namespace kivo::sio
