// The HTTP/1.1 server on Boost.Beast: keep-alive connections on one loopback address and port, requests
// dispatched to the Router on the worker pool, and requests under a mounted prefix (the Socket.IO path)
// handed to a SocketHandler, which may take over the connection for WebSocket.
//
// Requests whose Host header names no loopback host get 403 (the server hands out a trust token on one of
// its pages, so a page on another site whose DNS name was rebound to 127.0.0.1 must not read it). Request
// bodies over `body_limit` are refused with 413 without being buffered.
//
// Threads: `run` drives the sockets on `io_threads` threads; handlers never run on them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  virtual void handle_websocket(boost::beast::tcp_stream stream, BeastRequest request) = 0;
  // A request below the mount whose body the server refused as too large (answered 413, the connection
  // closed); `target` is its request target. Lets the handler end what the request belonged to at once.
  // Called on an I/O thread: must not block.
  virtual void refused_too_large(std::string_view target) { (void)target; }
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 5001;
  unsigned io_threads = 2;
  std::uint64_t body_limit = 209715200;
};

class Server {
 public:
  Server(const Router& router, WorkerPool& pool, ServerOptions options);
  ~Server();

  // Routes requests whose path starts with `prefix` (e.g. "/socket.io/") to `handler`.
  void mount(std::string prefix, std::shared_ptr<SocketHandler> handler);

  // Binds and listens; throws std::runtime_error with the system's message when that fails.
  void listen();
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // Serves until `stop`; blocks the calling thread, which becomes one of the I/O threads.
  void run();
  void stop();

  boost::asio::io_context& io_context();

  struct Impl;  // opaque; public so the connection code in server.cpp can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::http
