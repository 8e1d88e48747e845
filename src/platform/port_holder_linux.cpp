// The listening socket's inode from /proc/net/tcp, then the process whose descriptors include it, from
// /proc/PID/fd (readable for this account's own processes, or any as root).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/port_holder.h"

namespace kivo::platform {
namespace {

constexpr const char* kListen = "0A";

// A line of /proc/net/tcp: "  0: 0100007F:1389 00000000:0000 0A ... uid timeout inode ...", addresses in
// hex (IPv4 in the kernel's byte order, so 127.0.0.1 reads 0100007F).
std::optional<unsigned long> listening_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != kListen || inode == 0) continue;
    unsigned local_port = 0;
    if (std::sscanf(local.c_str() + colon + 1, "%x", &local_port) != 1 || local_port != port) continue;
    const std::string address = local.substr(0, colon);
    if (address == "0100007F" || address == "00000000") return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> port_holder(std::uint16_t port) {
  const std::optional<unsigned long> inode = listening_inode(port);
  if (!inode) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return std::stol(name);
    }
  }
  return std::nullopt;
}

}  // namespace kivo::platform
