// The HTTP/1.1 server on Boost.Beast: keep-alive connections on one loopback address and port, requests
// dispatched to the Router on the worker pool, and requests under a mounted prefix (the Socket.IO path)
// handed to a SocketHandler, which may take over the connection for WebSocket.
//
// Requests whose Host header names no loopback host get 403 (the server hands out a trust token on one of
// its pages, so a page on another site whose DNS name was rebound to 127.0.0.1 must not read it). Request
// bodies over `body_limit` are refused with 413 without being buffered; a body grows with the bytes that
// arrive, within the shared incoming budget (413 when it cannot cover a large one).
//
// Limits on connections, so that idle or stalled clients cannot hold the server: a request head must be
// complete within `head_timeout` of the connection opening or of the previous answer (which also closes
// idle keep-alive connections); a body must keep arriving (`body_idle_timeout` without a byte closes the
// connection); at most `max_connections` connections are open at once (more wait in the listen queue);
// running out of descriptors never makes the accept loop spin: a reserved descriptor lets the server
// accept and close the waiting connection, and accepting resumes after a pause. Both are logged once.
// A failed allocation while serving a connection closes that connection; the process goes on.
//
// Threads: `run` drives the sockets on `io_threads` threads; handlers never run on them. Those threads ask
// for short scheduler slices (prefer_short_slices), so a busy machine delays them as little as it can.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/byte_budget.h"
#include "platform/http/router.h"
#include "platform/worker_pool.h"

namespace kivo::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes the requests below a mounted path prefix.
class SocketHandler {
 public:
  virtual ~SocketHandler() = default;
  // A plain HTTP request. Called on an I/O thread: must not block. `reply` may be called later, from any
  // thread, exactly once; the connection reads its next request only after the reply was written.
  virtual void handle_http(Request request, std::function<void(Response)> reply) = 0;
  // A WebSocket upgrade request; the handler owns the connection from here on. Called on an I/O thread.
  // `slot` counts the connection against the server's connection limit: keep it as long as the
  // connection is open. `peer` is the OS user at its other end, as for the connection's requests.
  virtual void handle_websocket(boost::beast::tcp_stream stream, BeastRequest request,
                                std::shared_ptr<void> slot, std::shared_ptr<const ConnectionPeer> peer) = 0;
  // A request below the mount whose body did not arrive whole: refused as too large (answered 413), cut
  // off, malformed or stalled; its connection closes. `target` is its request target. Lets the handler end
  // what the request belonged to at once. Called on an I/O thread: must not block.
  virtual void body_failed(std::string_view target) { (void)target; }
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 5001;
  unsigned io_threads = 2;
  std::uint64_t body_limit = 209715200;
  // Shared with the Socket.IO layer's messages; null: a budget of twice `body_limit` for this server.
  std::shared_ptr<ByteBudget> incoming_budget;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_idle_timeout{20000};
  std::chrono::milliseconds write_timeout{300000};  // for one answer to be taken by the client
  // 0: derived from the descriptor limit, leaving room for files, the database and cloud requests.
  std::size_t max_connections = 0;
};

// What listen() throws when another socket holds the address: the same words on every system (Windows'
// own text for it names no "use", and Wine has none at all), so callers and users can tell it apart.
class PortInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(const Router& router, WorkerPool& pool, ServerOptions options);
  ~Server();

  // Routes requests whose path starts with `prefix` (e.g. "/socket.io/") to `handler`.
  void mount(std::string prefix, std::shared_ptr<SocketHandler> handler);

  // Binds and listens; throws PortInUse when the address is taken, else std::runtime_error with the
  // system's message when that fails.
  void listen();
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // Serves until `stop`; blocks the calling thread, which becomes one of the I/O threads.
  void run();
  void stop();
  // Closes the listening socket: new connections are refused from now on, open ones are served on. Any
  // thread; returns at once.
  void stop_accepting();

  boost::asio::io_context& io_context();

  struct Impl;  // opaque; public so the connection code in server.cpp can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::http
