#include "platform/socketio/websocket_transport.h"

#include <openssl/sha.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstring>

#include "platform/base64.h"
#include "platform/unicode.h"

namespace kivo::sio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long the peer gets to answer our close frame (or to take our last packets) before we drop it.
constexpr auto kCloseGrace = std::chrono::seconds(5);
constexpr std::size_t kReadChunk = 64 * 1024;
// A batch stops growing at this many packets or bytes (but always holds at least one packet).
constexpr std::size_t kBatchPackets = 512;
constexpr std::size_t kBatchBytes = 1 << 20;

enum CloseCode : std::uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kInvalidPayload = 1007,
  kTooBig = 1009,
};

// Moves the connection onto `strand`, so every completion of its operations runs there.
tcp::socket rebind(beast::tcp_stream stream, const Strand& strand) {
  tcp::socket old = stream.release_socket();
  beast::error_code ec;
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return tcp::socket(strand);  // already gone: every operation will fail at once
  auto handle = old.release(ec);
  if (ec) return tcp::socket(strand);
  return tcp::socket(strand, protocol, handle);
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void unmask(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& mask) {
  std::uint8_t m8[8];
  for (int i = 0; i < 8; ++i) m8[i] = mask[i & 3];
  std::uint64_t w;
  std::memcpy(&w, m8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, data + i, 8);
    x ^= w;
    std::memcpy(data + i, &x, 8);
  }
  for (; i < n; ++i) data[i] ^= mask[i & 3];
}

// Writes an unmasked frame header for a payload of `size` bytes; returns its length.
std::size_t frame_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t size) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size < 65536) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  return 10;
}

std::vector<std::uint8_t> close_payload(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

}  // namespace

WebSocketTransport::WebSocketTransport(beast::tcp_stream stream, Strand strand, std::uint64_t max_payload)
    : socket_(rebind(std::move(stream), strand)),
      strand_(std::move(strand)),
      max_payload_(max_payload),
      rbuf_(kReadChunk),
      close_deadline_(strand_) {}

void WebSocketTransport::accept(http::BeastRequest request, std::function<void(bool)> done) {
  auto key = request[bhttp::field::sec_websocket_key];
  auto decoded = base64::decode(std::string_view(key.data(), key.size()));
  bool valid = request.method() == bhttp::verb::get && beast::websocket::is_upgrade(request) &&
               request[bhttp::field::sec_websocket_version] == "13" && decoded && decoded->size() == 16;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(11);
  if (valid) {
    res->result(bhttp::status::switching_protocols);
    res->set(bhttp::field::upgrade, "websocket");
    res->set(bhttp::field::connection, "Upgrade");
    res->set(bhttp::field::sec_websocket_accept, accept_key(std::string_view(key.data(), key.size())));
  } else {
    res->result(bhttp::status::bad_request);
    res->set(bhttp::field::connection, "close");
    res->set(bhttp::field::content_type, "text/plain");
    res->body() = "Bad WebSocket handshake";
    res->prepare_payload();
  }
  bhttp::async_write(
      socket_, *res,
      [self = shared_from_this(), res, valid, done = std::move(done)](beast::error_code ec, std::size_t) {
        if (ec || !valid) {
          self->drop();
          done(false);
          return;
        }
        done(true);
      });
}

void WebSocketTransport::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (!started_) {
    started_ = true;
    read_more();
  }
}

// ---- reading ---------------------------------------------------------------------------------------

void WebSocketTransport::read_more() {
  if (reading_stopped_ || dropped_) return;
  if (rbegin_ == rend_) {
    rbegin_ = rend_ = 0;
  } else if (rbegin_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
    rend_ -= rbegin_;
    rbegin_ = 0;
  }
  socket_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) {
                              self->reading_stopped_ = true;
                              self->finish(ec == asio::error::eof ? "transport close" : "transport error");
                              self->drop();
                              return;
                            }
                            self->rend_ += n;
                            self->parse();
                          });
}

void WebSocketTransport::parse() {
  if (draining_) {
    // After a failure the rest of the peer's input is read and thrown away, so the peer gets to read our
    // close frame instead of a reset.
    rbegin_ = rend_ = 0;
    return read_more();
  }
  while (!reading_stopped_ && !dropped_ && !draining_) {
    std::size_t avail = rend_ - rbegin_;
    if (avail < 2) break;
    const std::uint8_t* p = rbuf_.data() + rbegin_;
    bool fin = (p[0] & 0x80) != 0;
    std::uint8_t opcode = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7f;
    bool control = (opcode & 0x08) != 0;
    if ((p[0] & 0x70) != 0 || !masked) {
      fail(kProtocolError, "transport error");
      break;
    }
    if (control) {
      if (!fin || len > 125 || (opcode != kClose && opcode != kPing && opcode != kPong)) {
        fail(kProtocolError, "transport error");
        break;
      }
    } else if (opcode > kBinary) {
      fail(kProtocolError, "transport error");
      break;
    }
    std::size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
    if (avail < header) break;
    if (len == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) {
        fail(kProtocolError, "transport error");
        break;
      }
    }
    std::memcpy(mask_.data(), p + header - 4, 4);

    if (control) {
      if (avail < header + len) break;
      std::array<std::uint8_t, 125> payload{};
      std::memcpy(payload.data(), p + header, len);
      unmask(payload.data(), len, mask_);
      rbegin_ += header + len;
      control_frame(opcode, payload.data(), len);
      continue;
    }

    if (opcode == kContinuation) {
      if (!in_message_) {
        fail(kProtocolError, "transport error");
        break;
      }
    } else {
      if (in_message_) {
        fail(kProtocolError, "transport error");
        break;
      }
      in_message_ = true;
      message_binary_ = opcode == kBinary;
      message_.clear();
    }
    if (len > max_payload_ || message_.size() > max_payload_ - len) {
      fail(kTooBig, "transport error");
      break;
    }
    rbegin_ += header;
    frame_fin_ = fin;
    frame_start_ = message_.size();
    message_.resize(frame_start_ + len);
    std::size_t have = std::min<std::size_t>(len, rend_ - rbegin_);
    if (have > 0) std::memcpy(message_.data() + frame_start_, rbuf_.data() + rbegin_, have);
    rbegin_ += have;
    if (have < len) return read_payload_rest(frame_start_ + have, len - have);
    payload_done();
  }
  read_more();
}

void WebSocketTransport::read_payload_rest(std::size_t offset, std::size_t remaining) {
  // The rest of a large frame goes straight into the message, without passing through the read buffer.
  asio::async_read(socket_, asio::buffer(message_.data() + offset, remaining),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) {
                       self->reading_stopped_ = true;
                       self->finish("transport error");
                       self->drop();
                       return;
                     }
                     self->payload_done();
                     self->parse();
                   });
}

void WebSocketTransport::payload_done() {
  unmask(message_.data() + frame_start_, message_.size() - frame_start_, mask_);
  if (frame_fin_) deliver_message();
}

void WebSocketTransport::deliver_message() {
  in_message_ = false;
  if (closing_ || !handlers_.on_packet) {
    message_.clear();
    return;
  }
  if (message_binary_) {
    InPacket p;
    p.is_binary = true;
    p.binary = std::move(message_);
    message_ = Bytes();
    handlers_.on_packet(std::move(p));
    return;
  }
  std::string text(message_.begin(), message_.end());
  message_.clear();
  if (!unicode::is_valid_utf8(text)) return fail(kInvalidPayload, "parse error");
  auto p = decode_text(std::move(text));
  if (!p) {
    finish("parse error");
    close();
    return;
  }
  handlers_.on_packet(std::move(*p));
}

void WebSocketTransport::control_frame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size) {
  if (opcode == kPing) {
    if (!close_sent_) queue_control(kPong, std::vector<std::uint8_t>(payload, payload + size));
    return;
  }
  if (opcode != kClose) return;  // pong
  peer_closed_ = true;
  reading_stopped_ = true;
  if (close_sent_) {
    drop();  // the close handshake we started is complete
  } else {
    // Answer with the peer's code; what is still queued is dropped, the peer no longer reads.
    closing_ = true;
    close_sent_ = true;
    queue_.clear();
    std::vector<std::uint8_t> echo;
    if (size >= 2) echo.assign(payload, payload + 2);
    close_deadline_.expires_after(kCloseGrace);
    close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    queue_control(kClose, std::move(echo));
  }
  finish("transport close");
}

// ---- writing ---------------------------------------------------------------------------------------

void WebSocketTransport::send(OutPacket packet) {
  if (closing_ || finished_ || dropped_) return;
  queue_.push_back(std::move(packet));
  write_next();
}

void WebSocketTransport::queue_control(std::uint8_t opcode, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(10);
  std::size_t h = frame_header(frame.data(), opcode, payload.size());
  frame.resize(h);
  frame.insert(frame.end(), payload.begin(), payload.end());
  control_queue_.push_back(std::move(frame));
  write_next();
}

void WebSocketTransport::write_next() {
  if (writing_ || dropped_) return;
  if (control_queue_.empty() && queue_.empty()) {
    if (closing_ && !close_sent_) {
      close_sent_ = true;
      queue_control(kClose, close_payload(kNormal));
    }
    return;
  }
  buffers_.clear();
  batch_.clear();
  batch_controls_.clear();
  batch_headers_.clear();
  while (!control_queue_.empty()) {
    batch_controls_.push_back(std::move(control_queue_.front()));
    control_queue_.pop_front();
  }
  for (const auto& c : batch_controls_) buffers_.push_back(asio::buffer(c));
  std::size_t count = std::min(queue_.size(), kBatchPackets);
  batch_headers_.reserve(count);  // buffers point into it: it must not reallocate
  std::size_t bytes = 0;
  while (!queue_.empty() && batch_.size() < count && (batch_.empty() || bytes < kBatchBytes)) {
    OutPacket p = std::move(queue_.front());
    queue_.pop_front();
    auto& h = batch_headers_.emplace_back();
    if (p.binary) {
      std::size_t n = frame_header(h.data(), kBinary, p.binary->size());
      buffers_.push_back(asio::buffer(h.data(), n));
      buffers_.push_back(asio::buffer(*p.binary));
      bytes += p.binary->size();
    } else {
      std::size_t size = p.text ? p.text->size() : 0;
      std::size_t n = frame_header(h.data(), kText, size + 1);
      h[n] = static_cast<std::uint8_t>(p.type);  // the Engine.IO type digit opens the payload
      buffers_.push_back(asio::buffer(h.data(), n + 1));
      if (size > 0) buffers_.push_back(asio::buffer(*p.text));
      bytes += size + 1;
    }
    batch_.push_back(std::move(p));
  }
  writing_ = true;
  asio::async_write(socket_, buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    self->batch_.clear();
    self->batch_controls_.clear();
    if (ec) {
      self->finish("transport error");
      self->drop();
      return;
    }
    if (self->close_sent_ && self->control_queue_.empty() && self->queue_.empty()) {
      // Our close frame is out. Wait for the peer's unless it already came or the connection failed.
      if (self->peer_closed_ || self->reading_stopped_) self->drop();
      return;
    }
    self->write_next();
  });
}

void WebSocketTransport::close() {
  if (closing_ || dropped_) return;
  closing_ = true;
  if (!started_) {
    // Never read from (a refused upgrade): read now, to see the peer's answer to our close frame.
    started_ = true;
    read_more();
  }
  close_deadline_.expires_after(kCloseGrace);
  close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->drop();
  });
  write_next();
}

void WebSocketTransport::fail(std::uint16_t code, const std::string& reason) {
  if (close_sent_) {
    drop();
  } else {
    // The state changes before the handlers hear of it: they may call close() at once.
    draining_ = true;
    closing_ = true;
    close_sent_ = true;
    queue_.clear();
    close_deadline_.expires_after(kCloseGrace);
    close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    queue_control(kClose, close_payload(code));
  }
  finish(reason);
}

void WebSocketTransport::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  auto on_close = std::move(handlers_.on_close);
  handlers_ = {};
  if (on_close) on_close(reason);
}

void WebSocketTransport::drop() {
  if (dropped_) return;
  dropped_ = true;
  reading_stopped_ = true;
  close_deadline_.cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  queue_.clear();
  control_queue_.clear();
  finish("transport close");
}

void reject_upgrade(beast::tcp_stream stream, int status, std::string body) {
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
    state->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    state->stream.close();
  });
}

}  // namespace kivo::sio::engine
