// The process listening on a port, for the message of a start whose port is taken.
#include "platform/port_holder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::platform {
namespace {

TEST(PortHolder, NamesTheListeningProcessAndNoneOnceItIsGone) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_EQ(port_holder(port), std::nullopt) << "bound, not yet listening";
  ASSERT_EQ(::listen(s, 1), 0);
  EXPECT_EQ(port_holder(port), static_cast<long>(::getpid()));
  ::close(s);
  EXPECT_EQ(port_holder(port), std::nullopt);
}

}  // namespace
}  // namespace kivo::platform
