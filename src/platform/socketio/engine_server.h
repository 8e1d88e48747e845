// Engine.IO v4 server: sessions over long-polling and WebSocket below one mounted path, with the
// handshake, the server-sent heartbeat, the upgrade from polling to WebSocket, and the error answers of
// the protocol. The layer above sees each session as a Connection that carries text and binary messages.
//
// Threads: handle_http and handle_websocket are called by the HTTP server on its I/O threads. Each
// session runs on a strand of its own; its Listener is called on that strand, one call at a time.
// Connection::send and Connection::close are safe from any thread and never block.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_budget.h"
#include "platform/http/server.h"
#include "platform/socketio/engine_packet.h"

namespace kivo::sio::engine {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct Options {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::uint64_t max_payload = 209715200;  // largest message, and largest polling request body
  // What the messages still arriving on every connection may hold together (shared with the HTTP
  // server's request bodies); null gives the sessions of this server a budget of their own, twice
  // `max_payload`.
  std::shared_ptr<ByteBudget> incoming_budget;
  // A message that stops arriving half-way is dropped with its connection after this long without a byte.
  std::chrono::milliseconds partial_timeout{20000};
  // A connection with more than this many bytes waiting to go out (one larger message alone may) is
  // closed as a slow consumer.
  std::uint64_t backlog_limit = 64 << 20;
  // Runs a task on another thread (the worker pool): large polling bodies are checked and decoded there,
  // not on the I/O threads. Null: in place.
  std::function<void(std::function<void()>)> offload;
};

// The layer above, for one connection. Called on the connection's strand.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void on_message(std::string text) = 0;
  // A message whose text lives only for the call (a packet inside a polling body): a listener that
  // handles it at once need not copy it.
  virtual void on_message_view(std::string_view text) { on_message(std::string(text)); }
  virtual void on_binary(Bytes bytes) = 0;
  // Once, when the session ended for any reason; no call follows.
  virtual void on_close(const std::string& reason) = 0;
};

// One session as the layer above sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const std::string& id() const = 0;
  // Queues `packets` to go out in this order, not interleaved with the packets of another call. Dropped
  // once the session is closed.
  virtual void send(std::vector<OutPacket> packets) = 0;
  // One text message: what a relay sends to each member of a room, so it is worth its own path.
  virtual void send_text(std::shared_ptr<const std::string> text) {
    send({OutPacket::message(std::move(text))});
  }
  void send_binary(std::shared_ptr<const Bytes> bytes) { send({OutPacket::message(std::move(bytes))}); }
  // Sends what is queued, then ends the session.
  virtual void close() = 0;
  // Flow control for the layer above: while more holds than releases have been made, nothing more is read
  // from the client (what was read still arrives), so input waits in the kernel and the client's own
  // buffers instead of this process. From any thread; each hold is followed by one release.
  virtual void hold_reading() {}
  virtual void release_reading() {}
  // Whether a hold is in place now (the client's input is not being read, so its lateness is ours).
  virtual bool reading_held() const { return false; }
  // The strand the listener runs on; timers of the layer above bind to it.
  virtual Strand strand() const = 0;
  // Whether the session was opened from a process of the OS user this server runs as; such a session
  // takes requests and transports from that user's processes only. False when that cannot be told.
  virtual bool from_this_user() const { return false; }
};

// Called on the new session's strand when it opens; returns its listener (which must not be null).
using ConnectionHandler = std::function<std::shared_ptr<Listener>(std::shared_ptr<Connection>)>;

class Server : public http::SocketHandler {
 public:
  static std::shared_ptr<Server> create(boost::asio::io_context& io, Options options,
                                        ConnectionHandler on_connection);

  // Ends every session (for shutdown).
  virtual void close_all() = 0;
  virtual std::size_t session_count() const = 0;
};

}  // namespace kivo::sio::engine
