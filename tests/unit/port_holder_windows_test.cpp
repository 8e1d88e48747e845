// The process that listens on a port, from the system's table of listeners. Wine 8 lists every listener
// with process id 0, which tells nothing: there the answer must be none, never another process.
#include <winsock2.h>
// after winsock2.h
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/port_holder.h"

namespace kivo::platform {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(PortHolderWindows, NamesThisProcessOrNoneAndNoneOnceTheListenerIsGone) {
  boost::asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    const std::optional<long> holder = port_holder(port);
    if (holder) {
      EXPECT_EQ(*holder, static_cast<long>(GetCurrentProcessId()));
    }
  }
  EXPECT_EQ(port_holder(port), std::nullopt);
}

}  // namespace
}  // namespace kivo::platform
