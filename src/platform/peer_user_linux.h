// The Linux form's reading of /proc/net/tcp and /proc/net/tcp6, the fallback where the kernel's socket
// diagnostics cannot be asked. Shown here so that the table's format can be tested without a second user.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>

namespace kivo::linux_peer {

// The owner of the socket listed in `table` (the text of /proc/net/tcp or tcp6) whose local end is
// `socket_end` and remote end `other_end`, when a process holds it (sockets in TIME_WAIT, listeners and
// orphans, which no process holds, are not it). Both ends in the table's family.
std::optional<uid_t> owner_in_proc_table(std::string_view table,
                                         const boost::asio::ip::tcp::endpoint& socket_end,
                                         const boost::asio::ip::tcp::endpoint& other_end);

}  // namespace kivo::linux_peer
