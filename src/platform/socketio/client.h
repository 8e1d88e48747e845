// The Socket.IO side of one Engine.IO connection: decodes its packets (with their attachments), keeps its
// sockets by namespace, answers CONNECT (CONNECT_ERROR for a namespace that does not exist), passes events
// on, and closes the connection when no namespace was joined within the connect timeout or when the client
// breaks the protocol. The attachments of a binary event count against the shared incoming budget while
// they wait for the rest, and must keep coming: the connection is closed when the budget cannot hold them
// or when none arrives within the partial timeout.
//
// A large text (over kParseElsewhereBytes) is parsed on the worker pool, not on the I/O thread that read
// it, so one client's upload never holds up the other connections of that thread; what the connection
// sends meanwhile waits its turn (within the incoming budget), so its packets keep their order.
//
// Threads: the Listener calls arrive on the connection's strand; the connect timer runs there too.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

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
    // Runs a task on another thread (the worker pool); null: large texts are parsed in place.
    std::function<void(std::function<void()>)> offload;
  };

  static constexpr std::size_t kParseElsewhereBytes = 64 * 1024;

  Client(std::shared_ptr<engine::Connection> connection, NamespaceLookup lookup, const Limits& limits);

  // Arms the connect timeout. On the connection's strand.
  void start();

  void on_message(std::string text) override;
  void on_message_view(std::string_view text) override;
  void on_binary(engine::Bytes bytes) override;
  void on_close(const std::string& reason) override;

 private:
  void on_packet(Packet packet);
  void fail(const std::string& why);
  void handle_text(std::string_view text);
  void handle_binary(engine::Bytes bytes);
  void parse_elsewhere(std::string text);
  void parsed(std::optional<Decoder::ParsedText> parsed, const std::string& error);
  // Hands on what waited while a text was parsed elsewhere, until the next large text.
  void drain();
  // Arms (or, with nothing awaited, stops) the wait for the attachments of a binary event.
  void watch_attachments();

  std::shared_ptr<engine::Connection> connection_;
  NamespaceLookup lookup_;
  const Limits limits_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer attachments_timer_;
  ByteBudget::Lease attachments_lease_;  // attachments received for the awaited binary event
  bool parsing_ = false;                 // a text is being parsed elsewhere
  std::deque<std::variant<std::string, engine::Bytes>> inbox_;  // what arrived meanwhile
  std::size_t inbox_bytes_ = 0;
  ByteBudget::Lease inbox_lease_;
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
