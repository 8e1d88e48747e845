#include "platform/socketio/websocket_transport.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <optional>

namespace kivo::sio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long the peer gets to finish the close handshake (or to take our last packets) before we drop it.
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::string reason_for(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return "transport close";
  return "transport error";
}

// Moves the connection onto `strand`, so that Beast's own timers and intermediate handlers run there too
// and never beside the session's handlers.
beast::tcp_stream rebind(beast::tcp_stream stream, const Strand& strand) {
  asio::ip::tcp::socket old = stream.release_socket();
  beast::error_code ec;
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return beast::tcp_stream(strand);  // already gone: every operation will fail at once
  auto handle = old.release(ec);
  if (ec) return beast::tcp_stream(strand);
  return beast::tcp_stream(asio::ip::tcp::socket(strand, protocol, handle));
}

}  // namespace

WebSocketTransport::WebSocketTransport(beast::tcp_stream stream, Strand strand, std::uint64_t max_payload)
    : ws_(rebind(std::move(stream), strand)), strand_(std::move(strand)), max_payload_(max_payload), close_deadline_(strand_) {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();  // the Engine.IO heartbeat finds dead peers
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(max_payload_);
  ws_.auto_fragment(false);
}

void WebSocketTransport::accept(http::BeastRequest request, std::function<void(bool)> done) {
  request_ = std::move(request);
  ws_.async_accept(request_, asio::bind_executor(strand_, [self = shared_from_this(), done = std::move(done)](
                                                              beast::error_code ec) {
                     self->request_ = {};
                     if (ec) {
                       beast::error_code ignored;
                       beast::get_lowest_layer(self->ws_).socket().close(ignored);
                     }
                     done(!ec);
                   }));
}

void WebSocketTransport::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  read_next();
}

namespace {
using VectorBuffer = asio::dynamic_vector_buffer<std::uint8_t, std::allocator<std::uint8_t>>;
}

void WebSocketTransport::read_next() {
  frame_.clear();
  // The buffer object must outlive the read; it lives in the handler's shared state.
  auto buffer = std::make_shared<VectorBuffer>(frame_, static_cast<std::size_t>(max_payload_));
  ws_.async_read(*buffer, asio::bind_executor(strand_, [self = shared_from_this(), buffer](
                                                           beast::error_code ec, std::size_t) {
                   self->on_read(ec);
                 }));
}

void WebSocketTransport::on_read(beast::error_code ec) {
  if (ec) {
    close_deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish(reason_for(ec));
    return;
  }
  if (!closing_ && handlers_.on_packet) {
    if (ws_.got_binary()) {
      InPacket p;
      p.is_binary = true;
      p.binary = std::move(frame_);
      frame_ = Bytes();
      handlers_.on_packet(std::move(p));
    } else {
      auto p = decode_text(std::string(frame_.begin(), frame_.end()));
      if (!p) {
        finish("parse error");
        close();
      } else {
        handlers_.on_packet(std::move(*p));
      }
    }
  }
  read_next();
}

void WebSocketTransport::send(OutPacket packet) {
  if (closing_ || finished_) return;
  queue_.push_back(std::move(packet));
  if (!writing_) write_next();
}

void WebSocketTransport::write_next() {
  if (writing_) return;
  if (queue_.empty()) {
    if (closing_ && !close_sent_) start_close();
    return;
  }
  writing_ = true;
  const OutPacket& p = queue_.front();
  auto on_write = asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (!self->queue_.empty()) self->queue_.pop_front();
    if (ec) {
      self->queue_.clear();
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      self->finish("transport error");
      return;
    }
    self->write_next();
  });
  if (p.binary) {
    ws_.binary(true);
    ws_.async_write(asio::buffer(*p.binary), std::move(on_write));
  } else {
    ws_.text(true);
    type_byte_ = static_cast<char>(p.type);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(&type_byte_, 1),
                                              p.text ? asio::buffer(*p.text) : asio::const_buffer()};
    ws_.async_write(buffers, std::move(on_write));
  }
}

void WebSocketTransport::close() {
  if (closing_) return;
  closing_ = true;
  close_deadline_.expires_after(kCloseGrace);
  close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
  if (finished_) {
    // The connection already failed; nothing to hand over.
    queue_.clear();
    return;
  }
  write_next();
}

void WebSocketTransport::start_close() {
  close_sent_ = true;
  ws_.async_close(websocket::close_code::normal,
                  asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code) {
                    self->close_deadline_.cancel();
                    beast::error_code ignored;
                    beast::get_lowest_layer(self->ws_).socket().close(ignored);
                    self->finish("transport close");
                  }));
}

void WebSocketTransport::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  auto on_close = std::move(handlers_.on_close);
  handlers_ = {};
  if (on_close) on_close(reason);
}

void reject_upgrade(beast::tcp_stream stream, int status, std::string body) {
  namespace bhttp = beast::http;
  struct State {
    beast::tcp_stream stream;
    bhttp::response<bhttp::string_body> response;
  };
  auto state = std::make_shared<State>(State{std::move(stream), {}});
  auto& res = state->response;
  res.result(static_cast<bhttp::status>(status));
  res.version(11);
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::connection, "close");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  state->stream.expires_after(std::chrono::seconds(5));
  bhttp::async_write(state->stream, state->response, [state](beast::error_code, std::size_t) {
    beast::error_code ignored;
    state->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    state->stream.close();
  });
}

}  // namespace kivo::sio::engine
