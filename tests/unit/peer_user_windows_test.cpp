// The Windows form finds a loopback connection's other end in the system's TCP table and reads the user
// of the process that holds it. The connection is made inside this test's own process: its other end is
// this user's. Wine 8 lists every connection with process id 0, so there the case is skipped (the server
// then trusts no connection: it fails closed).
#include <winsock2.h>
// after winsock2.h
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_user.h"

namespace kivo {
namespace {

using tcp = boost::asio::ip::tcp;

// Whether the system's table names an owning process for the connection that has local port `port`.
bool system_names_owner(unsigned short port) {
  std::vector<unsigned char> buffer(1 << 20);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
      NO_ERROR)
    return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) return row.dwOwningPid != 0;
  }
  return false;
}

TEST(PeerUserWindows, AConnectionFromThisProcessIsThisUsers) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  if (!system_names_owner(client.local_endpoint().port()))
    GTEST_SKIP() << "the system's TCP table names no owning processes (Wine)";
  EXPECT_EQ(find_peer_user(accepted.local_endpoint(), accepted.remote_endpoint()), PeerUser::kThisUser);
  // Ends that no connection has are nobody's.
  EXPECT_EQ(
      find_peer_user(accepted.local_endpoint(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1)),
      PeerUser::kUnknown);
}

}  // namespace
}  // namespace kivo
