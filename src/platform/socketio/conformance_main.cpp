// A server for protocol conformance runs: the Socket.IO layer with short timers and a small payload limit,
// namespaces "/" and "/custom" (each emits "auth" with the handshake's auth payload on connection; "/"
// echoes "message" as "message-back" and acknowledges "message-with-ack" with its own arguments), or with
// --engine-only a bare Engine.IO server that echoes every message to its sender. The ping timers may be
// lengthened for a check that must not race them on a slow (sanitizer) build.
//
//   socketio-conformance-server [--port N] [--engine-only] [--ping-interval MS] [--ping-timeout MS]
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/process_streams.h"
#include "platform/socketio/engine_server.h"
#include "platform/socketio/server.h"
#include "platform/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using kivo::Json;

constexpr std::uint64_t kMaxPayload = 1000000;

class EchoListener : public kivo::sio::engine::Listener {
 public:
  explicit EchoListener(std::shared_ptr<kivo::sio::engine::Connection> c) : connection_(std::move(c)) {}
  void on_message(std::string text) override {
    connection_->send_text(std::make_shared<const std::string>(std::move(text)));
  }
  void on_binary(kivo::sio::engine::Bytes bytes) override {
    connection_->send_binary(std::make_shared<const kivo::sio::engine::Bytes>(std::move(bytes)));
  }
  void on_close(const std::string&) override { connection_.reset(); }

 private:
  std::shared_ptr<kivo::sio::engine::Connection> connection_;
};

void add_auth_echo(kivo::sio::Namespace& nsp) {
  nsp.on_connect([&nsp](const std::string& sid, const Json& auth) { nsp.emit_to(sid, "auth", {auth}); });
}

}  // namespace

int main(int argc, char** argv) {
  kivo::prepare_standard_streams();
  unsigned port = 3000;
  bool engine_only = false;
  std::chrono::milliseconds ping_interval = 300ms, ping_timeout = 200ms;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--engine-only") {
      engine_only = true;
    } else if (a == "--ping-interval" && i + 1 < argc) {
      ping_interval = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--ping-timeout" && i + 1 < argc) {
      ping_timeout = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: socketio-conformance-server [--port N] [--engine-only] [--ping-interval MS] "
                   "[--ping-timeout MS]\n";
      return 2;
    }
  }
  try {
    kivo::WorkerPool pool;
    kivo::http::Router router;
    kivo::http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.body_limit = 2 * kMaxPayload;  // so an oversized polling body reaches the Engine.IO layer
    kivo::http::Server http(router, pool, options);

    if (engine_only) {
      kivo::sio::engine::Options eo;
      eo.ping_interval = ping_interval;
      eo.ping_timeout = ping_timeout;
      eo.max_payload = kMaxPayload;
      auto engine = kivo::sio::engine::Server::create(http.io_context(), eo,
                                                      [](std::shared_ptr<kivo::sio::engine::Connection> c) {
                                                        return std::make_shared<EchoListener>(std::move(c));
                                                      });
      http.mount("/engine.io/", engine);
      http.mount("/socket.io/", engine);
    } else {
      kivo::sio::Options so;
      so.ping_interval = ping_interval;
      so.ping_timeout = ping_timeout;
      so.max_payload = kMaxPayload;
      so.connect_timeout = 1000ms;
      auto sio = kivo::sio::Server::create(http.io_context(), pool, so);
      auto& main_nsp = sio->of("/");
      add_auth_echo(main_nsp);
      main_nsp.on("message", 0, 1000, [&main_nsp](const std::string& sid, std::vector<Json> args) {
        main_nsp.emit_to(sid, "message-back", std::move(args));
        return kivo::sio::Ack::none();
      });
      main_nsp.on("message-with-ack", 0, 1000, [](const std::string&, std::vector<Json> args) {
        return kivo::sio::Ack::values(std::move(args));
      });
      add_auth_echo(sio->of("/custom"));
      http.mount("/socket.io/", sio);
    }
    http.listen();
    std::cout << "listening on " << http.port() << std::endl;
    http.run();
  } catch (const std::exception& e) {
    std::cerr << "socketio-conformance-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
