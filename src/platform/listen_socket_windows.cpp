#include <winsock2.h>

#include "platform/listen_socket.h"

namespace kivo {

void hold_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
}

}  // namespace kivo
