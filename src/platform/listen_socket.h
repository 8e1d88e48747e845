// How a listening socket holds its port. POSIX systems: SO_REUSEADDR, so a restarted server listens again
// at once although connections of the last run wait out TIME_WAIT, while a port another socket listens on
// stays refused. Windows: there SO_REUSEADDR would let a second socket take over a port that is listened
// on, so the port is held with SO_EXCLUSIVEADDRUSE instead (Windows binds over TIME_WAIT without it).
// Call between open and bind. Start-up thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kivo {

void hold_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace kivo
