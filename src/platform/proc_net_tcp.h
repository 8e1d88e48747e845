// Reading the Linux kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) and a process's status file
// (/proc/<pid>/status) as text. Standard C++ only: the Linux form of find_peer_user falls back on the tables
// where the kernel's socket diagnostics are missing, and the Windows form reads the same files through
// Wine's view of the host, whose own TCP table names no owners.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::proc_net {

// The user that owns the socket listed in `table` (the text of /proc/net/tcp or tcp6) whose local end is
// `socket_end` and remote end `other_end`, when a process holds it (sockets in TIME_WAIT, listeners and
// orphans, which no process holds, are not it). Both ends in the table's family.
std::optional<std::uint32_t> socket_owner(std::string_view table,
                                          const boost::asio::ip::tcp::endpoint& socket_end,
                                          const boost::asio::ip::tcp::endpoint& other_end);

// The effective user id on the "Uid:" line of a /proc/<pid>/status text (real, effective, saved, fs).
std::optional<std::uint32_t> effective_uid_in_status(std::string_view status);

// A v4 address carried in a v6 socket's endpoint, as its v4 form; any other endpoint as it is.
boost::asio::ip::tcp::endpoint plain(const boost::asio::ip::tcp::endpoint& e);
// A v4 endpoint as the v4-mapped v6 one a dual-stack socket lists; any other endpoint as it is.
boost::asio::ip::tcp::endpoint mapped(const boost::asio::ip::tcp::endpoint& e);

}  // namespace kivo::proc_net
