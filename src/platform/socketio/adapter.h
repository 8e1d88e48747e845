// Rooms of one namespace: named sets of sockets, and for each socket id the rooms it is in, so a closing
// connection leaves all of them at once. A room's members are handed out as a shared snapshot, made again
// only after the room changed, so emitting to a room copies no list and allocates nothing.
//
// Threads: not synchronised; its namespace guards it with its own mutex. A snapshot, once handed out, is
// immutable and may be read on any thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::sio {

class Socket;

class Adapter {
 public:
  using Members = std::shared_ptr<const std::vector<std::shared_ptr<Socket>>>;

  void join(const std::shared_ptr<Socket>& socket, const std::string& room);
  void leave(const std::string& sid, const std::string& room);
  void leave_all(const std::string& sid);
  // The room's members now; null when the room is empty.
  Members members(const std::string& room) const;

 private:
  struct Room {
    std::unordered_map<std::string, std::shared_ptr<Socket>> by_sid;
    mutable Members snapshot;  // null until asked for after a change
  };
  void remove_from(const std::string& room, const std::string& sid);

  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, std::unordered_set<std::string>> by_sid_;
};

}  // namespace kivo::sio
