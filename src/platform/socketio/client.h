// The Socket.IO side of one Engine.IO connection: decodes its packets (with their attachments), keeps its
// sockets by namespace, answers CONNECT (CONNECT_ERROR for a namespace that does not exist), passes events
// on, and closes the connection when no namespace was joined within the connect timeout or when the client
// breaks the protocol.
//
// Threads: the Listener calls arrive on the connection's strand; the connect timer runs there too.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/socketio/engine_server.h"
#include "platform/socketio/namespace_impl.h"
#include "platform/socketio/parser.h"
#include "platform/socketio/socket.h"

namespace kivo::sio {

using NamespaceLookup = std::function<std::shared_ptr<NamespaceImpl>(const std::string&)>;

class Client : public engine::Listener, public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<engine::Connection> connection, NamespaceLookup lookup,
         std::chrono::milliseconds connect_timeout);

  // Arms the connect timeout. On the connection's strand.
  void start();

  void on_message(std::string text) override;
  void on_binary(engine::Bytes bytes) override;
  void on_close(const std::string& reason) override;

 private:
  void on_packet(Packet packet);
  void fail(const std::string& why);

  std::shared_ptr<engine::Connection> connection_;
  NamespaceLookup lookup_;
  std::chrono::milliseconds connect_timeout_;
  boost::asio::steady_timer connect_timer_;
  bool joined_ = false;
  bool closed_ = false;
  Decoder decoder_;
  struct Membership {
    std::shared_ptr<NamespaceImpl> nsp;
    std::shared_ptr<Socket> socket;
  };
  std::unordered_map<std::string, Membership> sockets_;
};

}  // namespace kivo::sio
