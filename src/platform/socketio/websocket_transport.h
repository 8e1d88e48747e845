// The WebSocket transport of one Engine.IO session: RFC 6455 framing over the connection that the HTTP
// server handed over. Queued packets go out together in one gathered write (many small frames per system
// call under load); a binary message is read straight into a byte vector of its exact size, so a large
// attachment is neither copied nor over-allocated.
//
// A message over the session's largest payload is refused from its frame header, before its body is
// read: the connection is closed with code 1009. Protocol violations close it with 1002, invalid UTF-8 in
// a text message with 1007. `close` sends the queued packets, then a close frame, and drops the connection
// if the peer does not answer it in time. Pings from the peer are answered; no extensions are negotiated.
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
  enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

  void read_more();
  void parse();
  void read_payload_rest(std::size_t offset, std::size_t remaining);
  void payload_done();
  void deliver_message();
  void control_frame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size);

  void write_next();
  void queue_control(std::uint8_t opcode, std::vector<std::uint8_t> payload);
  void fail(std::uint16_t code, const std::string& reason);
  void finish(const std::string& reason);
  void drop();

  boost::asio::ip::tcp::socket socket_;
  Strand strand_;
  const std::uint64_t max_payload_;
  Handlers handlers_;

  // Reading: a buffer of received bytes, the frame being read and the message being assembled.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rbegin_ = 0, rend_ = 0;
  bool in_message_ = false;
  bool message_binary_ = false;
  bool frame_fin_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t frame_start_ = 0;  // offset of the current frame's payload in message_
  Bytes message_;
  bool started_ = false;
  bool reading_stopped_ = false;
  bool draining_ = false;  // input is discarded after a failure

  // Writing: control frames first, then packets, each batch in one gathered write.
  std::deque<std::vector<std::uint8_t>> control_queue_;
  std::deque<OutPacket> queue_;
  std::vector<OutPacket> batch_;
  std::vector<std::vector<std::uint8_t>> batch_controls_;
  std::vector<std::array<std::uint8_t, 11>> batch_headers_;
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
