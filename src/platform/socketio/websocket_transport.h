// The WebSocket transport of one Engine.IO session over the connection that the HTTP server handed over:
// the handshake answer, then frames read with FrameReader (a binary message lands in its own vector,
// without a copy) and queued packets written together in one gathered write (many small frames per
// system call under load, which a one-message-per-write stream cannot do).
//
// A reader error closes the connection with the reader's code (1009 for a message over the largest
// payload, refused from its header, or one that the shared incoming budget cannot cover), after which the
// peer's remaining input is read and dropped so that it sees the close frame. A message (or frame header)
// that stops arriving half-way is dropped with the connection after `partial_timeout` without a byte.
// `close` sends the queued packets, then a close frame, and drops the connection if the peer does not
// answer in time. Pings are answered, one pong for the latest ping while earlier ones wait; no extensions
// are negotiated.
//
// A peer that stops reading cannot make the queue grow without end: once more than `backlog_limit` bytes
// wait behind the write under way (one larger message alone may), the connection is dropped as a slow
// consumer.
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
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_budget.h"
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

  struct Limits {
    std::uint64_t max_payload = 209715200;
    std::shared_ptr<ByteBudget> incoming_budget;  // may be null
    std::chrono::milliseconds partial_timeout{20000};
    std::uint64_t backlog_limit = 64 << 20;
  };

  // The reason given to on_close when the peer took too long to read what was sent to it.
  static constexpr const char* kSlowConsumer = "slow consumer";
  // The reason given to on_close when a message stopped arriving half-way.
  static constexpr const char* kIncompleteMessage = "incomplete message";
  // The reason given to on_close when memory for a received message could not be had.
  static constexpr const char* kOutOfMemory = "out of memory";

  // `slot` is kept while the connection is open (it counts against the HTTP server's connection limit).
  WebSocketTransport(boost::beast::tcp_stream stream, Strand strand, const Limits& limits,
                     std::shared_ptr<void> slot = nullptr);

  // Answers the upgrade `request` (101, or 400 when it is not a valid WebSocket handshake);
  // `done(true)` once the connection speaks WebSocket.
  void accept(http::BeastRequest request, std::function<void(bool)> done);
  // Starts reading; packets and the close go to `handlers`.
  void start(Handlers handlers);
  // Replaces the handlers (an upgrade moves the transport from probing to serving).
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // No further callbacks.
  void clear_handlers() { handlers_ = {}; }

  // Reads no more frames until `resume_reading` (the frames already read are still handed on). A closing
  // connection still reads, to see the peer's close frame.
  void pause_reading();
  void resume_reading();

  void send(OutPacket packet);
  // Queues packets that belong together (a Socket.IO packet and its attachments) as one message.
  void send(std::vector<OutPacket> packets);
  void close();

  const Strand& strand() const { return strand_; }

 private:
  bool may_read() const;
  void read_more();
  void read_plain();
  void read_bulk();
  void bulk_done(std::size_t n, int error);
  void take(std::size_t n, bool bulk);
  void watch_partial();
  void out_of_memory();
  void arm_partial(std::chrono::steady_clock::time_point when);
  void handle(FrameReader::Event& event);
  void peer_close(std::span<const std::uint8_t> payload);

  void write_next();
  void clear_queue();
  void queue_control(Opcode opcode, const std::vector<std::uint8_t>& payload);
  void fail(std::uint16_t code, const std::string& reason);
  void finish(const std::string& reason);
  void drop();
  void arm_close_deadline();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<void> slot_;
  Strand strand_;
  Handlers handlers_;
  const Limits limits_;
  FrameReader reader_;
  bool started_ = false;
  boost::asio::steady_timer partial_timer_;
  bool partial_watched_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  bool reading_stopped_ = false;
  bool paused_ = false;
  bool read_pending_ = false;  // a read is under way
  bool bulk_running_ = false;  // another thread is reading into the message: the socket stays open

  // Writing: control frames first, then packets, each batch in one gathered write.
  std::deque<std::vector<std::uint8_t>> control_queue_;
  std::optional<std::vector<std::uint8_t>> pending_pong_;  // answers the latest ping
  std::deque<OutPacket> queue_;
  std::uint64_t backlog_ = 0;  // packet bytes in queue_
  std::vector<OutPacket> batch_;
  std::vector<std::vector<std::uint8_t>> batch_controls_;
  std::vector<std::uint8_t> copy_;  // the batch's frame headers and small payloads, one after another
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
void reject_upgrade(boost::beast::tcp_stream stream, int status, std::string body,
                    std::shared_ptr<void> slot);

}  // namespace kivo::sio::engine
