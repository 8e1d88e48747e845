// The Socket.IO side of one Engine.IO connection: decodes its packets (with their attachments), keeps its
// sockets by namespace, answers CONNECT (CONNECT_ERROR for a namespace that does not exist), passes events
// on, and closes the connection when no namespace was joined within the connect timeout or when the client
// breaks the protocol. The attachments of a binary event count against the shared incoming budget while
// they wait for the rest, and must keep coming: the connection is closed when the budget cannot hold them
// or when none arrives within the partial timeout.
//
// Threads: the Listener calls arrive on the connection's strand; the connect timer runs there too.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/byte_budget.h"
#include "platform/socketio/engine_server.h"
#include "platform/socketio/namespace_impl.h"
#include "platform/socketio/parser.h"
#include "platform/socketio/socket.h"

namespace kivo::sio {

using NamespaceLookup = std::function<std::shared_ptr<NamespaceImpl>(const std::string&)>;

class Client : public engine::Listener, public std::enable_shared_from_this<Client> {
 public:
  struct Limits {
    std::chrono::milliseconds connect_timeout{45000};
    std::chrono::milliseconds partial_timeout{20000};
    std::shared_ptr<ByteBudget> incoming_budget;  // may be null
  };

  Client(std::shared_ptr<engine::Connection> connection, NamespaceLookup lookup, const Limits& limits);

  // Arms the connect timeout. On the connection's strand.
  void start();

  void on_message(std::string text) override;
  void on_binary(engine::Bytes bytes) override;
  void on_close(const std::string& reason) override;

 private:
  void on_packet(Packet packet);
  void fail(const std::string& why);
  // Arms (or, with nothing awaited, stops) the wait for the attachments of a binary event.
  void watch_attachments();

  std::shared_ptr<engine::Connection> connection_;
  NamespaceLookup lookup_;
  const Limits limits_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer attachments_timer_;
  ByteBudget::Lease attachments_lease_;  // attachments received for the awaited binary event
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
