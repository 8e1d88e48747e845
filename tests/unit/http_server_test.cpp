// The HTTP server and router, driven over real loopback connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "platform/byte_budget.h"
#include "platform/http/server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using kivo::Json;
using kivo::http::Request;
using kivo::http::Response;

namespace {

// A handler below a mount that answers later, from another thread, as a held long-poll does.
class DelayedHandler : public kivo::http::SocketHandler {
 public:
  void handle_http(Request request, std::function<void(Response)> reply) override {
    std::thread([request = std::move(request), reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply(Response::text(200, "mounted:" + request.path));
    }).detach();
  }
  void handle_websocket(beast::tcp_stream, kivo::http::BeastRequest, std::shared_ptr<void>,
                        std::shared_ptr<const kivo::ConnectionPeer>) override {}
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("GET", "/", [](const Request&) { return Response::json(200, Json{{"status", "ok"}}); });
    router_.add("GET", "/items/<int:item_id>", [](const Request& r) {
      return Response::json(200,
                            Json{{"id", r.params.at("item_id")}, {"q", r.query_param("q").value_or("")}});
    });
    router_.add("DELETE", "/items/<int:item_id>", [](const Request&) {
      return Response::json(200, Json{{"ok", true}});
    });
    router_.add("GET", "/files/<name>",
                [](const Request& r) { return Response::text(200, r.params.at("name")); });
    router_.add("GET", "/status/<int:code>", [](const Request& r) {
      return Response::json(std::stoi(r.params.at("code")), Json{{"error", "body"}});
    });
    router_.add("POST", "/echo", [](const Request& r) { return Response::text(200, r.body); });
    router_.add("GET", "/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
    router_.add("GET", "/block", [this](const Request&) {
      release_.get_future().wait();
      return Response::text(200, "released");
    });
    router_.add("GET", "/release", [this](const Request&) {
      release_.set_value();
      return Response::text(200, "ok");
    });
    kivo::http::ServerOptions options;
    options.port = 0;
    options.body_limit = 1024;
    server_ = std::make_unique<kivo::http::Server>(router_, pool_, options);
    server_->mount("/socket.io/", std::make_shared<DelayedHandler>());
    server_->listen();
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  bhttp::response<bhttp::string_body> roundtrip(tcp::socket& s, bhttp::request<bhttp::string_body> req) {
    if (req.find(bhttp::field::host) == req.end())
      req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.prepare_payload();
    bhttp::write(s, req);
    bhttp::response<bhttp::string_body> res;
    beast::flat_buffer buffer;
    bhttp::read(s, buffer, res);
    return res;
  }

  bhttp::response<bhttp::string_body> get(const std::string& target, const std::string& method = "GET") {
    auto s = connect();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    return roundtrip(s, std::move(req));
  }

  kivo::http::Router router_;
  kivo::WorkerPool pool_{1};
  std::unique_ptr<kivo::http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  net::io_context io_;  // only for the sockets; never run
  beast::flat_buffer buffer_;
  std::promise<void> release_;
};

TEST_F(HttpServerTest, RoutesPathParametersAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"GET", "/", 200, "\"status\":\"ok\""},
      {"GET", "/items/42?q=a+b&q=second", 200, "\"q\":\"a b\""},
      {"GET", "/items/42", 200, "\"id\":\"42\""},
      {"GET", "/items/abc", 404, "Not found"},
      {"GET", "/items/-1", 404, "Not found"},
      {"GET", "/items/1.5", 404, "Not found"},
      {"GET", "/items/99999999999999999999999", 200, "99999999999999999999999"},
      {"GET", "/items/", 404, "Not found"},
      {"GET", "/nowhere", 404, "Not found"},
      {"PUT", "/items/1", 405, ""},
      {"GET", "/files/a%20b.txt", 200, "a b.txt"},
      {"DELETE", "/items/7", 200, "\"ok\":true"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.method);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_NE(res.body().find(c.body_has), std::string::npos) << c.target << " -> " << res.body();
  }
}

TEST_F(HttpServerTest, OptionsGetsDefaultAnswerNamingMethods) {
  auto res = get("/items/3", "OPTIONS");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "");
  std::string allow(res[bhttp::field::allow]);
  for (const char* m : {"GET", "DELETE", "OPTIONS"}) EXPECT_NE(allow.find(m), std::string::npos) << allow;
  auto not_allowed = get("/items/3", "PATCH");
  EXPECT_EQ(not_allowed.result_int(), 405);
  EXPECT_NE(std::string(not_allowed[bhttp::field::allow]).find("DELETE"), std::string::npos);
}

TEST_F(HttpServerTest, HeadAnswersTheGetHeadersWithoutABody) {
  auto s = connect();
  bhttp::request<bhttp::string_body> head{bhttp::verb::head, "/", 11};
  head.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, head);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(true);  // a HEAD answer has no body, whatever its Content-Length says
  bhttp::read(s, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[bhttp::field::content_length], std::to_string(get("/").body().size()));
  // The connection is still in step: the next answer is not mistaken for a leftover body.
  bhttp::request<bhttp::string_body> next{bhttp::verb::get, "/items/9", 11};
  next.set(bhttp::field::host, "127.0.0.1");
  next.prepare_payload();
  bhttp::write(s, next);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer, res);
  EXPECT_NE(res.body().find("\"id\":\"9\""), std::string::npos) << res.body();
}

TEST_F(HttpServerTest, KeepAliveSurvivesAThrowingHandler) {
  auto s = connect();
  for (const char* target : {"/throw", "/", "/throw", "/items/5"}) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    auto res = roundtrip(s, std::move(req));
    EXPECT_EQ(res.result_int(), std::string(target) == "/throw" ? 500 : 200) << target;
    EXPECT_TRUE(res.keep_alive());
  }
}

// A handler's status is framed so the client can read it and the connection stays in step.
TEST_F(HttpServerTest, StatusesWithoutABodyOrOutOfRangeAreFramedSafely) {
  struct Case {
    int handler_status, wire_status;
    bool has_body;
  };
  const Case cases[] = {{204, 204, false}, {304, 304, false}, {100, 500, true},
                        {199, 500, true},  {600, 500, true},  {201, 201, true}};
  auto s = connect();
  for (const auto& c : cases) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/status/" + std::to_string(c.handler_status),
                                           11};
    auto res = roundtrip(s, std::move(req));
    EXPECT_EQ(res.result_int(), c.wire_status) << c.handler_status;
    EXPECT_EQ(res.body().empty(), !c.has_body) << c.handler_status;
  }
  bhttp::request<bhttp::string_body> last{bhttp::verb::get, "/items/9", 11};
  EXPECT_NE(roundtrip(s, std::move(last)).body().find("\"id\":\"9\""), std::string::npos);
}

TEST_F(HttpServerTest, RefusesForeignHostNames) {
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {{"127.0.0.1", 200},
                        {"127.0.0.1:5001", 200},
                        {"localhost", 200},
                        {"LocalHost:80", 200},
                        {"[::1]", 200},
                        {"[::1]:5001", 200},
                        {"evil.example", 403},
                        {"evil.example:5001", 403},
                        {"127.0.0.1.evil.example", 403},
                        {"localhost:abc", 403},
                        {"[::1]x", 403},
                        {"", 403}};
  for (const auto& c : cases) {
    auto s = connect();
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/", 11};
    req.set(bhttp::field::host, c.host);
    EXPECT_EQ(roundtrip(s, std::move(req)).result_int(), c.status) << "Host: " << c.host;
  }
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedWithoutReadingIt) {
  auto s = connect();
  // Announce more than the limit but send nothing: the answer must come without the body.
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n";
  net::write(s, net::buffer(head));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer_, res);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_FALSE(res.keep_alive());

  auto ok = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/echo", 11};
  req.body() = std::string(1024, 'x');
  EXPECT_EQ(roundtrip(ok, std::move(req)).body().size(), 1024u);
}

// A refused body the client goes on sending is read and dropped before the connection closes: closing
// with unread input resets the connection, and the client loses the answer it has not read yet.
TEST_F(HttpServerTest, ARefusedBodyStillArrivingDoesNotCostTheClientItsAnswer) {
  auto s = connect();
  const std::string body(4 << 20, 'z');
  std::string msg =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  beast::error_code ec;
  net::write(s, net::buffer(msg), ec);
  EXPECT_FALSE(ec) << ec.message();
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer_, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 413);
}

// A body within the limit that the shared incoming budget cannot hold now, being spent on other requests,
// is refused as busy (it may come again shortly), not as too large.
TEST_F(HttpServerTest, ABodyTheSpentBudgetCannotHoldIsRefusedAsBusy) {
  // Buffers up to 1 MiB are always granted: the body is larger, and the budget's rest smaller.
  auto budget = std::make_shared<kivo::ByteBudget>(4 << 20);
  kivo::ByteBudget::Lease others(budget);
  ASSERT_TRUE(others.grow_to(3 << 20));
  kivo::http::ServerOptions options;
  options.port = 0;
  options.body_limit = 8 << 20;
  options.incoming_budget = budget;
  kivo::http::Server server(router_, pool_, options);
  server.listen();
  std::thread runner([&] { server.run(); });
  tcp::socket s(io_);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/echo", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = std::string(2 << 20, 'b');
  req.prepare_payload();
  bhttp::write(s, req);
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  beast::flat_buffer first;
  bhttp::read(s, first, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_THAT(res.body(), ::testing::HasSubstr("Server busy"));

  others.reset();
  tcp::socket again(io_);
  again.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  bhttp::write(again, req);
  bhttp::response<bhttp::string_body> ok;
  beast::flat_buffer second;
  bhttp::read(again, second, ok);
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body().size(), std::size_t{2 << 20});
  server.stop();
  runner.join();
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsRefused) {
  auto s = connect();
  std::string chunk(2000, 'y');
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  std::string msg = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    std::string(size_line) + chunk + "\r\n0\r\n\r\n";
  net::write(s, net::buffer(msg));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer_, res);
  EXPECT_EQ(res.result_int(), 413);
}

TEST_F(HttpServerTest, GarbageClosesOnlyItsOwnConnection) {
  auto bad = connect();
  net::write(bad, net::buffer(std::string("\x16\x03\x01 definitely not http\r\n\r\n")));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(bad, buffer_, res);
  EXPECT_EQ(res.result_int(), 400);
  char byte;
  beast::error_code ec;
  net::read(bad, net::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the server should close a connection that does not speak HTTP";
  EXPECT_EQ(get("/").result_int(), 200);
}

TEST_F(HttpServerTest, SlowHandlerDoesNotDelayOtherRequests) {
  auto blocked = std::async(std::launch::async, [this] { return get("/block").body(); });
  // With one idle worker taken by /block, the pool must grow to answer these.
  EXPECT_EQ(get("/").result_int(), 200);
  EXPECT_EQ(get("/release").result_int(), 200);
  EXPECT_EQ(blocked.get(), "released");
}

// A handler still running when the server is destroyed holds its connection, whose socket belongs to the
// server's I/O context: the server waits for it (under ASan a use after free otherwise).
TEST_F(HttpServerTest, DestroyingTheServerWaitsForTheHandlersItStarted) {
  auto s = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/block", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handler is waiting by now
  server_->stop();
  thread_.join();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    server_.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed) << "the server went while its handler was running";
  release_.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

TEST_F(HttpServerTest, MountedHandlerAnswersLaterOnTheSameConnection) {
  auto s = connect();
  for (int i = 0; i < 2; ++i) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/socket.io/?EIO=4&transport=polling", 11};
    auto res = roundtrip(s, std::move(req));
    EXPECT_EQ(res.body(), "mounted:/socket.io/");
  }
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/", 11};
  EXPECT_EQ(roundtrip(s, std::move(req)).result_int(), 200);
}

TEST(HttpServerListen, TakenPortFailsAsPortInUse) {
  kivo::http::Router router;
  kivo::WorkerPool pool;
  kivo::http::ServerOptions options;
  options.port = 0;
  kivo::http::Server first(router, pool, options);
  first.listen();
  options.port = first.port();
  kivo::http::Server second(router, pool, options);
  // Told apart from other failures by its type, in the same words on every system.
  try {
    second.listen();
    FAIL() << "second listen on a taken port succeeded";
  } catch (const kivo::http::PortInUse& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

}  // namespace
