// The WebSocket transport of one Engine.IO session: a Beast WebSocket stream over the connection the HTTP
// server handed over, reading one message at a time (binary messages straight into a byte vector, so a
// large attachment is never copied) and writing queued packets one after the other.
//
// Messages larger than the session's largest payload fail the read: Beast closes the connection with
// code 1009 and the transport reports the close. `close` sends the queued packets, then a close frame,
// and drops the connection if the peer does not finish the close handshake in time.
//
// Threads: every member function must be called on the strand given to the constructor; the handlers
// run on it too. The transport keeps itself alive while operations are pending.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/socketio/engine_packet.h"

namespace kivo::sio::engine {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class WebSocketTransport : public std::enable_shared_from_this<WebSocketTransport> {
 public:
  struct Handlers {
    std::function<void(InPacket)> on_packet;
    // Called once when the connection ends or fails, unless the handlers were cleared before.
    std::function<void(const std::string& reason)> on_close;
  };

  WebSocketTransport(boost::beast::tcp_stream stream, Strand strand, std::uint64_t max_payload);

  // Completes the WebSocket handshake for `request`; `done(true)` once accepted.
  void accept(http::BeastRequest request, std::function<void(bool)> done);
  // Starts reading; packets and the close go to `handlers`.
  void start(Handlers handlers);
  // Replaces the handlers (an upgrade moves the transport from probing to serving).
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // No further callbacks.
  void clear_handlers() { handlers_ = {}; }

  void send(OutPacket packet);
  void close();

  const Strand& strand() const { return strand_; }

 private:
  void read_next();
  void on_read(boost::beast::error_code ec);
  void write_next();
  void finish(const std::string& reason);
  void start_close();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  Strand strand_;
  std::uint64_t max_payload_;
  http::BeastRequest request_;
  Handlers handlers_;
  Bytes frame_;
  std::deque<OutPacket> queue_;
  char type_byte_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
  boost::asio::steady_timer close_deadline_;
};

// Answers a WebSocket upgrade that is refused before the handshake with a plain HTTP error and closes the
// connection.
void reject_upgrade(boost::beast::tcp_stream stream, int status, std::string body);

}  // namespace kivo::sio::engine
