// The OS user at the other end of a loopback connection, on Linux: this process's own connections, a
// connection made by a process of another user, a peer that has closed its end, and the /proc/net/tcp
// reading that stands in where the kernel's socket diagnostics are missing, on the live table.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/peer_user.h"
#include "platform/proc_net_tcp.h"
#include "test_support.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using kivo::find_peer_user;
using kivo::PeerUser;

std::string proc_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PeerUserTest : public ::testing::Test {
 protected:
  // A listener on `address`; false when this machine has no such address (no IPv6 loopback).
  bool listen(const char* address) {
    boost::system::error_code ec;
    tcp::endpoint at(net::ip::make_address(address), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
  }

  // The user of the peer of `accepted`, as the server would ask.
  PeerUser user_of(const tcp::socket& accepted) {
    return find_peer_user(accepted.local_endpoint(), accepted.remote_endpoint());
  }

  net::io_context io_;
  tcp::acceptor acceptor_{io_};
};

TEST_F(PeerUserTest, ConnectionsOfThisProcessAreThisUsers) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    if (!listen(address)) {
      EXPECT_STRNE(address, "127.0.0.1") << "cannot listen on the v4 loopback";
      continue;
    }
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket accepted = acceptor_.accept();
    EXPECT_EQ(user_of(accepted), PeerUser::kThisUser) << address;
    // The same socket read from the table the Linux form falls back on.
    const auto owner = kivo::proc_net::socket_owner(
        proc_table(accepted.local_endpoint().address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6"),
        accepted.remote_endpoint(), accepted.local_endpoint());
    EXPECT_EQ(owner, ::geteuid()) << address;
    // The server's own end of the connection is not taken for the peer's.
    EXPECT_EQ(find_peer_user(accepted.remote_endpoint(), accepted.local_endpoint()), PeerUser::kThisUser);
    acceptor_.close();
  }
}

// A client of a dual-stack listener: the peer's v4 socket is found from the mapped address.
TEST_F(PeerUserTest, AV4ClientOfADualStackListenerIsFound) {
  if (!listen("::")) GTEST_SKIP() << "no IPv6 here";
  tcp::socket client(io_);
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()));
  tcp::socket accepted = acceptor_.accept();
  ASSERT_TRUE(accepted.remote_endpoint().address().to_v6().is_v4_mapped());
  EXPECT_EQ(user_of(accepted), PeerUser::kThisUser);
}

// A process of another user connects; the connection stays open while it is asked about. As root (the
// tests' user here) this also shows that a user id of 0 is not taken for "no user".
TEST_F(PeerUserTest, AConnectionOfAnotherUsersProcessIsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  ASSERT_TRUE(listen("127.0.0.1"));
  const auto port = acceptor_.local_endpoint().port();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    const uid_t nobody = 65534;
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char byte;
    [[maybe_unused]] const ssize_t got = ::read(go[0], &byte, 1);  // until the parent has asked
    ::_exit(0);
  }
  ::close(go[0]);
  tcp::socket accepted = acceptor_.accept();
  EXPECT_EQ(user_of(accepted), PeerUser::kOtherUser);
  const auto owner = kivo::proc_net::socket_owner(proc_table("/proc/net/tcp"), accepted.remote_endpoint(),
                                                  accepted.local_endpoint());
  EXPECT_EQ(owner, 65534u);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A peer that closed its socket leaves it to the kernel (orphaned, then in TIME_WAIT), listed with the
// user 0 and no process: nobody's, so never this user's, also when this user is root.
TEST_F(PeerUserTest, APeerThatClosedItsSocketIsNobodyKnown) {
  ASSERT_TRUE(listen("127.0.0.1"));
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  tcp::socket accepted = acceptor_.accept();
  const auto local = accepted.local_endpoint(), remote = accepted.remote_endpoint();
  client.close();
  // Our side answers the close too, so the peer's socket reaches TIME_WAIT.
  char byte;
  boost::system::error_code ec;
  accepted.read_some(net::buffer(&byte, 1), ec);
  accepted.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(find_peer_user(local, remote), PeerUser::kUnknown);
}

TEST(ConnectionPeer, AsksOnceAndRemembers) {
  EXPECT_TRUE(kivo::ConnectionPeer::known(PeerUser::kThisUser)->is_this_user());
  EXPECT_FALSE(kivo::ConnectionPeer::known(PeerUser::kOtherUser)->is_this_user());
  // Endpoints of no connection: nobody known, and asked only the once.
  kivo::ConnectionPeer nobody(tcp::endpoint(net::ip::make_address("127.0.0.1"), 1),
                              tcp::endpoint(net::ip::make_address("127.0.0.1"), 2));
  EXPECT_EQ(nobody.user(), PeerUser::kUnknown);
  EXPECT_FALSE(nobody.is_this_user());
}

}  // namespace
