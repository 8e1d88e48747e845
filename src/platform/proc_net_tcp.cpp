#include "platform/proc_net_tcp.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace kivo::proc_net {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// The kernel's TCP states that matter here (include/net/tcp_states.h).
constexpr unsigned kTimeWait = 6;
constexpr unsigned kListen = 10;

// A socket no process holds (TIME_WAIT, an orphan waiting for its last packets) is listed with the user 0
// and no inode; a listener that happens to hold the peer's port is not the peer either.
bool held_by_a_process(unsigned long state, unsigned long inode) {
  return inode != 0 && state != kTimeWait && state != kListen;
}

std::optional<unsigned long> number(const std::string& digits, int base) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(digits.c_str(), &end, base);
  if (digits.empty() || *end != '\0' || errno != 0) return std::nullopt;
  return value;
}

// "0100007F:1389": the address as the kernel's 32-bit words in the host's byte order (little-endian on
// every host this runs on, Wine's included), then the port.
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < colon; ++word) {
    const auto word_value = number(std::string(text.substr(word * 8, 8)), 16);
    if (!word_value) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(*word_value);
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  const auto port = number(std::string(text.substr(colon + 1)), 16);
  if (!port || *port > 0xffff) return std::nullopt;
  address a;
  if (colon == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    a = boost::asio::ip::address_v4(b);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    a = boost::asio::ip::address_v6(b);
  }
  return tcp::endpoint(a, static_cast<unsigned short>(*port));
}

}  // namespace

std::optional<std::uint32_t> socket_owner(std::string_view table, const tcp::endpoint& socket_end,
                                          const tcp::endpoint& other_end) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    const auto local_end = parse_endpoint(local);
    const auto remote_end = parse_endpoint(remote);
    if (!local_end || !remote_end || *local_end != socket_end || *remote_end != other_end) continue;
    const auto state_value = number(state, 16), inode_value = number(inode, 10), uid_value = number(uid, 10);
    if (!state_value || !inode_value || !uid_value || *uid_value > 0xffffffffUL ||
        !held_by_a_process(*state_value, *inode_value))
      continue;
    return static_cast<std::uint32_t>(*uid_value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> effective_uid_in_status(std::string_view status) {
  std::istringstream lines{std::string(status)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::string real, effective;
    if (!(fields >> real >> effective)) return std::nullopt;
    const auto value = number(effective, 10);
    if (!value || *value > 0xffffffffUL) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  return std::nullopt;
}

tcp::endpoint plain(const tcp::endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, e.address().to_v6()), e.port()};
  return e;
}

tcp::endpoint mapped(const tcp::endpoint& e) {
  if (!e.address().is_v4()) return e;
  return {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, e.address().to_v4()), e.port()};
}

}  // namespace kivo::proc_net
