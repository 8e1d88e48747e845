// The WebSocket transport of one Engine.IO session over the connection that the HTTP server handed over:
// the handshake answer, then frames read with FrameReader (a binary message lands in its own vector,
// without a copy) and queued packets written together in one gathered write (many small frames per
// system call under load, which a one-message-per-write stream cannot do).
//
// A reader error closes the connection with the reader's code (1009 for a message over the largest
// payload, refused before its body is read), after which the peer's remaining input is read and dropped
// so that it sees the close frame. `close` sends the queued packets, then a close frame, and drops the
// connection if the peer does not answer in time. Pings are answered; no extensions are negotiated.
//
// Threads: every member function must be called on the strand given to the constructor; the handlers
// run on it too. The transport keeps itself alive while operations are pending.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "platform/socketio/engine_packet.h"
#include "platform/socketio/websocket_frames.h"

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

  // Answers the upgrade `request` (101, or 400 when it is not a valid WebSocket handshake);
  // `done(true)` once the connection speaks WebSocket.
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
  void read_more();
  void handle(FrameReader::Event& event);
  void peer_close(const std::vector<std::uint8_t>& payload);

  void write_next();
  void queue_control(Opcode opcode, const std::vector<std::uint8_t>& payload);
  void fail(std::uint16_t code, const std::string& reason);
  void finish(const std::string& reason);
  void drop();
  void arm_close_deadline();

  boost::asio::ip::tcp::socket socket_;
  Strand strand_;
  Handlers handlers_;
  FrameReader reader_;
  bool started_ = false;
  bool reading_stopped_ = false;

  // Writing: control frames first, then packets, each batch in one gathered write.
  std::deque<std::vector<std::uint8_t>> control_queue_;
  std::deque<OutPacket> queue_;
  std::vector<OutPacket> batch_;
  std::vector<std::vector<std::uint8_t>> batch_controls_;
  std::vector<std::array<std::uint8_t, kMaxFrameHeader + 1>> batch_headers_;
  std::vector<boost::asio::const_buffer> buffers_;
  bool writing_ = false;
  bool closing_ = false;      // close wanted: no more packets accepted
  bool close_sent_ = false;   // our close frame is queued or written
  bool peer_closed_ = false;  // the peer's close frame arrived
  bool finished_ = false;
  bool dropped_ = false;
  boost::asio::steady_timer close_deadline_;
};

// Answers a WebSocket upgrade that is refused before the handshake with a plain HTTP error and closes the
// connection.
void reject_upgrade(boost::beast::tcp_stream stream, int status, std::string body);

}  // namespace kivo::sio::engine
