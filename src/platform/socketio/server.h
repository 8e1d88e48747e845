// Socket.IO v5 over Engine.IO v4, served on the HTTP server's port below "/socket.io/".
//
// What handlers see: connections identified by their Socket.IO sid, named events with a list of payload
// values (JSON; binary attachments arrive as Json::binary_t, moved out of the frame, not copied), and an
// Ack returned by the handler. Rooms are sets of sids per namespace; a connection leaves all its rooms when
// it closes, before the disconnect handler runs.
//
// Threads: connect and disconnect handlers run on the worker pool. An event handler runs on the worker pool
// too, unless it was registered as one that never blocks (Runs::kInline): it then runs at once on the
// thread that read the event. Two events of one connection may run at once; at most
// kMaxEventsOnWorkers of one connection's events occupy the worker pool at a time, the rest wait their
// turn, so one connection's flood cannot crowd out the others; while too many wait, nothing more is read
// from that connection, so a flood is slowed to its handlers' pace instead of held in memory. The emit, join
// and leave calls are safe from any thread and never block on a slow client: each connection has its own
// outgoing queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_budget.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/worker_pool.h"

namespace kivo::sio {

struct Options {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::uint64_t max_payload = 209715200;  // largest message; larger ones are refused and reach no handler
  std::chrono::milliseconds connect_timeout{45000};  // an Engine.IO session that sends no CONNECT is closed
  // Shared by every message still arriving (the HTTP server's request bodies too, when it is given the
  // same budget); null: a budget of twice `max_payload` for this server alone.
  std::shared_ptr<ByteBudget> incoming_budget;
  // A message (a WebSocket frame, or the attachments of a binary event) that stops arriving half-way is
  // dropped with its connection after this long.
  std::chrono::milliseconds partial_timeout{20000};
  // A connection with more than this many bytes waiting to go out is closed as a slow consumer.
  std::uint64_t backlog_limit = 64 << 20;
};

// What an event handler answers. A client that asked for an acknowledgement gets an ACK packet with the
// values (`value`, `values`), an ACK packet with an empty list (`empty`), or nothing at all (`none`).
class Ack {
 public:
  static Ack none() { return Ack(Kind::kNone, {}); }
  static Ack empty() { return Ack(Kind::kEmpty, {}); }
  static Ack value(Json v) {
    std::vector<Json> vs;
    vs.push_back(std::move(v));
    return Ack(Kind::kValues, std::move(vs));
  }
  static Ack values(std::vector<Json> vs) { return Ack(Kind::kValues, std::move(vs)); }

  bool sends_packet() const { return kind_ != Kind::kNone; }
  const std::vector<Json>& args() const { return values_; }
  std::vector<Json>& args() { return values_; }

 private:
  enum class Kind { kNone, kEmpty, kValues };
  Ack(Kind k, std::vector<Json> v) : kind_(k), values_(std::move(v)) {}
  Kind kind_;
  std::vector<Json> values_;
};

// Where an event handler runs.
//   kOnWorker: on the worker pool. For every handler that may block: files, the database, the cloud,
//              waiting on anything, or work that grows with the payload.
//   kInline:   at once, on the thread that read the event (an I/O thread), with no hand-off to another
//              thread. Only for handlers that never block: short steps under locks that are only held for
//              short steps, emits (which only queue) and log lines. While it runs, the other connections
//              served by that thread wait, so a handler that may block must never be registered so. An
//              event larger than kInlineEventBytes is still handed to the worker pool.
enum class Runs { kOnWorker, kInline };

// An inline handler's event received with more bytes than this (text and attachments) runs on a worker.
inline constexpr std::size_t kInlineEventBytes = 64 * 1024;
// At most this many events of one connection are on the worker pool (queued or running) at a time.
inline constexpr std::size_t kMaxEventsOnWorkers = 4;

using ConnectHandler = std::function<void(const std::string& sid, const Json& auth)>;
using DisconnectHandler = std::function<void(const std::string& sid)>;
// `args` are the event's payload values (the event name excluded). An exception thrown by the handler ends
// the event without an acknowledgement and writes a line on standard error.
using EventHandler = std::function<Ack(const std::string& sid, std::vector<Json> args)>;

class Namespace {
 public:
  virtual ~Namespace() = default;

  // Called once per connection after its CONNECT was answered and before any of its events is handled.
  virtual void on_connect(ConnectHandler handler) = 0;
  // Called once per connection after it closed (for any reason) and left its rooms.
  virtual void on_disconnect(DisconnectHandler handler) = 0;
  // Registers the handler of `event`, to run where `runs` says. An event whose payload count lies outside
  // [min_args, max_args] is not handled: no acknowledgement, a line on standard error, the connection
  // stays open.
  virtual void on(const std::string& event, std::size_t min_args, std::size_t max_args, EventHandler handler,
                  Runs runs = Runs::kOnWorker) = 0;

  virtual void emit_to(const std::string& sid, const std::string& event, std::vector<Json> args = {}) = 0;
  // Every member of `room`, the causing sender included when it is one.
  virtual void emit_to_room(const std::string& room, const std::string& event,
                            std::vector<Json> args = {}) = 0;
  virtual void join(const std::string& sid, const std::string& room) = 0;
  virtual void leave(const std::string& sid, const std::string& room) = 0;
  // Whether the connection `sid` is one of a process of the OS user this server runs as (its session
  // takes no requests from other users'). Its events see the answer until its disconnect handler has
  // run; false after that, and when it cannot be told.
  virtual bool from_this_user(const std::string& sid) = 0;
  // A share of the incoming budget for what a handler builds from a large payload (an event's message
  // gives its share back once it is parsed and handed over). Grow it with ByteBudget::Lease::grow_to,
  // which refuses past the budget; it is given back when the lease goes. Any thread.
  virtual ByteBudget::Lease working_memory() = 0;
};

class Server : public http::SocketHandler {
 public:
  // Handlers run on `pool`; timers and sockets on `io`.
  static std::shared_ptr<Server> create(boost::asio::io_context& io, WorkerPool& pool, Options options);

  // The namespace `name` ("/" for the default one), created on first use during start-up. A CONNECT to a
  // namespace that was never created is answered with CONNECT_ERROR.
  virtual Namespace& of(const std::string& name) = 0;
};

}  // namespace kivo::sio
