// The Windows form finds a loopback connection's other end in the system's TCP table and reads the user
// of the process that holds it. The connection is made inside this test's own process: its other end is
// this user's. Wine 8 lists every connection with process id 0; there the answer comes from the host's
// own socket table instead, and must be the same.
#include <winsock2.h>
// after winsock2.h
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_user.h"

namespace kivo {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(PeerUserWindows, AConnectionFromThisProcessIsThisUsers) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(boost::asio::ip::make_address(address), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      EXPECT_STRNE(address, "127.0.0.1") << "cannot listen on the v4 loopback: " << ec.message();
      continue;  // no v6 loopback here
    }
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    EXPECT_EQ(find_peer_user(accepted.local_endpoint(), accepted.remote_endpoint()), PeerUser::kThisUser);
    // Ends that no connection has are nobody's.
    EXPECT_EQ(find_peer_user(accepted.local_endpoint(), tcp::endpoint(at.address(), 1)), PeerUser::kUnknown);
  }
}

}  // namespace
}  // namespace kivo
