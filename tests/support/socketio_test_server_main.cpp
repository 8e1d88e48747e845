// The Socket.IO layer on the real HTTP server with handlers for the protocol tests and the relay benchmark.
//
//   socketio-test-server [--port N] [--token T] [--ping-interval MS] [--ping-timeout MS]
//                        [--connect-timeout MS] [--max-payload BYTES] [--partial-timeout MS]
//                        [--backlog-limit BYTES] [--max-connections N] [--body-idle-timeout MS]
// Prints "listening on PORT" when ready (--port 0 picks a free port). On standard output it also writes
// "connect SID" and "disconnect SID" as the connect and disconnect handlers run.
//
// Events of the default namespace:
//   echo (any)            acknowledged with its own arguments (binary included)
//   emit_back (any)       emitted back to the sender as "echoed"; no acknowledgement
//   no_payload ()         takes no payload at all; acknowledged "ok"
//   no_ack (any)          never acknowledged
//   empty_ack (any)       acknowledged with an empty argument list
//   throws (any)          the handler throws
//   sleep (ms[, padding]) acknowledged "slept" after sleeping
//   make_binary (n)       acknowledged with n bytes (byte i is i % 251)
//   connected ()          acknowledged true when the connect handler of the sender has finished
//   join (room), leave (room)          acknowledged "ok"
//   to_room (room, value)             emits "room_message" with value to the room; acknowledged "ok"
//   register_client ({token})          joins "trusted" when the token matches; "ok" or "denied"
//   bridge_interim ({text})            relays {text} to "trusted" as "transcript_partial"
// Namespace "/other" answers "echo" too; every other namespace is unknown.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/process_streams.h"
#include "platform/socketio/server.h"
#include "platform/worker_pool.h"

namespace {

using kivo::Json;
using kivo::sio::Ack;
using Args = std::vector<Json>;

constexpr std::size_t kAny = 1000;

std::string text_arg(const Json& v) {
  if (!v.is_string()) throw std::invalid_argument("expected a text");
  return v.get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  kivo::prepare_standard_streams();
  unsigned port = 0;
  std::string token = "bench";
  kivo::sio::Options options;
  std::size_t max_connections = 0;
  std::chrono::milliseconds body_idle_timeout{20000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--token") {
      token = value();
    } else if (a == "--ping-interval") {
      options.ping_interval = std::chrono::milliseconds(std::stol(value()));
    } else if (a == "--ping-timeout") {
      options.ping_timeout = std::chrono::milliseconds(std::stol(value()));
    } else if (a == "--connect-timeout") {
      options.connect_timeout = std::chrono::milliseconds(std::stol(value()));
    } else if (a == "--max-payload") {
      options.max_payload = std::stoull(value());
    } else if (a == "--partial-timeout") {
      options.partial_timeout = std::chrono::milliseconds(std::stol(value()));
    } else if (a == "--backlog-limit") {
      options.backlog_limit = std::stoull(value());
    } else if (a == "--max-connections") {
      max_connections = std::stoull(value());
    } else if (a == "--body-idle-timeout") {
      body_idle_timeout = std::chrono::milliseconds(std::stol(value()));
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  kivo::WorkerPool pool;
  kivo::http::Router router;
  kivo::http::ServerOptions http_options;
  http_options.address = "127.0.0.1";
  http_options.port = static_cast<std::uint16_t>(port);
  http_options.max_connections = max_connections;
  http_options.body_idle_timeout = body_idle_timeout;
  http_options.body_limit = options.max_payload + options.max_payload / 2 + 1024;
  options.incoming_budget = std::make_shared<kivo::ByteBudget>(2 * options.max_payload);
  http_options.incoming_budget = options.incoming_budget;
  kivo::http::Server http(router, pool, http_options);
  auto sio = kivo::sio::Server::create(http.io_context(), pool, options);
  auto& nsp = sio->of("/");

  std::mutex connected_mutex;
  std::set<std::string> connected;

  nsp.on_connect([&](const std::string& sid, const Json& auth) {
    // A client may ask for a slow connect handler to show that its events wait for it.
    if (auth.is_object() && auth.contains("slow_connect_ms") &&
        auth["slow_connect_ms"].is_number_unsigned()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(auth["slow_connect_ms"].get<unsigned>()));
    }
    {
      std::lock_guard lock(connected_mutex);
      connected.insert(sid);
    }
    kivo::log::line("connect " + sid);
  });
  nsp.on_disconnect([&](const std::string& sid) {
    {
      std::lock_guard lock(connected_mutex);
      connected.erase(sid);
    }
    kivo::log::line("disconnect " + sid);
  });

  nsp.on("echo", 0, kAny, [](const std::string&, Args args) { return Ack::values(std::move(args)); });
  nsp.on("emit_back", 0, kAny, [&](const std::string& sid, Args args) {
    nsp.emit_to(sid, "echoed", std::move(args));
    return Ack::none();
  });
  nsp.on("no_payload", 0, 0, [](const std::string&, Args) { return Ack::value("ok"); });
  nsp.on("no_ack", 0, kAny, [](const std::string&, Args) { return Ack::none(); });
  nsp.on("empty_ack", 0, kAny, [](const std::string&, Args) { return Ack::empty(); });
  nsp.on("throws", 0, kAny,
         [](const std::string&, Args) -> Ack { throw std::runtime_error("test failure"); });
  nsp.on("sleep", 1, 2, [](const std::string&, Args args) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args[0].get<unsigned>()));
    return Ack::value("slept");
  });
  nsp.on("make_binary", 1, 1, [](const std::string&, Args args) {
    auto n = args[0].get<std::size_t>();
    kivo::ByteBuffer bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return Ack::value(Json::binary(std::move(bytes)));
  });
  nsp.on("connected", 0, 0, [&](const std::string& sid, Args) {
    std::lock_guard lock(connected_mutex);
    return Ack::value(connected.count(sid) == 1);
  });
  nsp.on("join", 1, 1, [&](const std::string& sid, Args args) {
    nsp.join(sid, text_arg(args[0]));
    return Ack::value("ok");
  });
  nsp.on("leave", 1, 1, [&](const std::string& sid, Args args) {
    nsp.leave(sid, text_arg(args[0]));
    return Ack::value("ok");
  });
  nsp.on("to_room", 2, 2, [&](const std::string&, Args args) {
    nsp.emit_to_room(text_arg(args[0]), "room_message", {std::move(args[1])});
    return Ack::value("ok");
  });
  // The relay of the benchmark: neither handler blocks, so both run where the event was read.
  nsp.on(
      "register_client", 1, 1,
      [&](const std::string& sid, Args args) {
        const Json& t = kivo::field(args[0], "token");
        if (!t.is_string() || t.get<std::string>() != token) return Ack::value("denied");
        nsp.join(sid, "trusted");
        return Ack::value("ok");
      },
      kivo::sio::Runs::kInline);
  nsp.on(
      "bridge_interim", 1, 1,
      [&](const std::string&, Args args) {
        const Json& text = kivo::field(args[0], "text");
        if (kivo::is_given(text)) nsp.emit_to_room("trusted", "transcript_partial", {Json{{"text", text}}});
        return Ack::none();
      },
      kivo::sio::Runs::kInline);

  auto& other = sio->of("/other");
  other.on("echo", 0, kAny, [](const std::string&, Args args) { return Ack::values(std::move(args)); });

  http.mount("/socket.io/", sio);
  try {
    http.listen();
  } catch (const std::exception& e) {
    std::cerr << "socketio-test-server: " << e.what() << "\n";
    return 1;
  }
  kivo::log::line("listening on " + std::to_string(http.port()));
  http.run();
  return 0;
}
