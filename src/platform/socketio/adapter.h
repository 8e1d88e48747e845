// Rooms of one namespace: named sets of connection ids, and for each id the rooms it is in, so a closing
// connection leaves all of them at once.
//
// Threads: not synchronised; its namespace guards it with its own mutex.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::sio {

class Adapter {
 public:
  void join(const std::string& sid, const std::string& room);
  void leave(const std::string& sid, const std::string& room);
  void leave_all(const std::string& sid);
  std::vector<std::string> members(const std::string& room) const;
  std::vector<std::string> rooms_of(const std::string& sid) const;

 private:
  std::unordered_map<std::string, std::unordered_set<std::string>> rooms_;
  std::unordered_map<std::string, std::unordered_set<std::string>> by_sid_;
};

}  // namespace kivo::sio
