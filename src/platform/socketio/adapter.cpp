#include "platform/socketio/adapter.h"

#include "platform/socketio/socket.h"

namespace kivo::sio {

void Adapter::join(const std::shared_ptr<Socket>& socket, const std::string& room) {
  Room& r = rooms_[room];
  if (r.by_sid.emplace(socket->sid(), socket).second) r.snapshot.reset();
  by_sid_[socket->sid()].insert(room);
}

void Adapter::remove_from(const std::string& room, const std::string& sid) {
  auto r = rooms_.find(room);
  if (r == rooms_.end() || r->second.by_sid.erase(sid) == 0) return;
  if (r->second.by_sid.empty()) {
    rooms_.erase(r);
  } else {
    r->second.snapshot.reset();
  }
}

void Adapter::leave(const std::string& sid, const std::string& room) {
  remove_from(room, sid);
  auto s = by_sid_.find(sid);
  if (s != by_sid_.end()) {
    s->second.erase(room);
    if (s->second.empty()) by_sid_.erase(s);
  }
}

void Adapter::leave_all(const std::string& sid) {
  auto s = by_sid_.find(sid);
  if (s == by_sid_.end()) return;
  for (const auto& room : s->second) remove_from(room, sid);
  by_sid_.erase(s);
}

Adapter::Members Adapter::members(const std::string& room) const {
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return nullptr;
  if (!r->second.snapshot) {
    auto list = std::make_shared<std::vector<std::shared_ptr<Socket>>>();
    list->reserve(r->second.by_sid.size());
    for (const auto& [sid, socket] : r->second.by_sid) list->push_back(socket);
    r->second.snapshot = std::move(list);
  }
  return r->second.snapshot;
}

}  // namespace kivo::sio
