#include "platform/socketio/websocket_transport.h"

#include <openssl/sha.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <chrono>

#include "platform/base64.h"
#include "platform/socket_reads.h"
#include "platform/worker_pool.h"

namespace kivo::sio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long the peer gets to answer our close frame (or to take our last packets) before we drop it.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A batch stops growing at this many packets or bytes (but always holds at least one packet).
constexpr std::size_t kBatchPackets = 512;
constexpr std::size_t kBatchBytes = 1 << 20;
// Frames with payloads up to this size are copied into one buffer per batch with their headers. A gathered
// write goes out in pieces of at most 16 buffers (Asio's limit), one system call each, so a batch of small
// frames as two buffers each would cost a call per 8 frames; copied, it costs one. Larger payloads are
// written from where they are.
constexpr std::size_t kCopyAtMost = 16 * 1024;
// A batch's copy buffer is kept for the next batch up to this capacity.
constexpr std::size_t kKeepCopyBuffer = 256 * 1024;

// The body of a large message (a recording) is read by a thread of its own, not an I/O thread: copying
// 200 MiB out of the socket kept an I/O thread running for milliseconds at a time, and the other I/O
// thread, woken onto the same CPU, waited up to a scheduler tick (4 ms) behind it with a relayed event.
// Taken from frames with at least kBulkFrom bytes to come, in steps of up to kBulkStep. Short steps hand
// the connection back to its strand often, which paces the copying a little: beside 200 MiB recordings
// handed over back to back, the relay's p99 at 500 events/s was 1.5-1.8 ms with 64-512 KiB steps against
// 2.0-2.4 ms with 4 MiB ones (the hand-overs about 8% slower).
constexpr std::size_t kBulkFrom = 1 << 20;
constexpr std::size_t kBulkStep = 256 << 10;
constexpr int kBulkPatienceMs = 100;

// A read waits for a sending peer only briefly, so one thread serves every connection; a second starts
// only if steps queue up behind a busy one.
WorkerPool& bulk_readers() {
  static auto* pool = new WorkerPool(WorkerPoolOptions{.min_workers = 1, .eager_workers = 1});
  return *pool;
}

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kInternalError = 1011;
constexpr std::uint16_t kInvalidPayload = 1007;

std::uint64_t packet_bytes(const OutPacket& p) {
  return p.binary ? p.binary->size() : 1 + (p.text ? p.text->size() : 0);
}

// Moves the connection onto `strand` where the system lets a socket change hands (a socket that upgrades
// a polling session comes from another connection's strand). Where it cannot (Windows before 8.1, Wine: a
// socket stays on the completion port it was first bound to) the socket is kept as it is; every
// completion is bound to the transport's strand anyway, so both run the same way.
tcp::socket rebind(beast::tcp_stream stream, const Strand& strand) {
  tcp::socket old = stream.release_socket();
  if (const Strand* own = old.get_executor().target<Strand>(); own != nullptr && *own == strand) return old;
  beast::error_code ec;
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return tcp::socket(strand);  // already gone: every operation will fail at once
  auto handle = old.release(ec);
  if (ec) return old;  // still open: release leaves the socket as it was when it fails
  return tcp::socket(strand, protocol, handle);
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::uint8_t> close_payload(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

}  // namespace

WebSocketTransport::WebSocketTransport(beast::tcp_stream stream, Strand strand, const Limits& limits,
                                       std::shared_ptr<void> slot)
    : socket_(rebind(std::move(stream), strand)),
      slot_(std::move(slot)),
      strand_(std::move(strand)),
      limits_(limits),
      reader_(limits.max_payload, limits.incoming_budget),
      partial_timer_(strand_),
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
      asio::bind_executor(strand_, [self = shared_from_this(), res, valid, done = std::move(done)](
                                       beast::error_code ec, std::size_t) {
        if (ec || !valid) {
          self->drop();
          done(false);
          return;
        }
        done(true);
      }));
}

void WebSocketTransport::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (!started_) {
    started_ = true;
    read_more();
  }
}

// ---- reading ---------------------------------------------------------------------------------------

// The message being read could not be held: this connection goes (what follows is read and dropped
// while the close frame goes out), the others stay.
void WebSocketTransport::out_of_memory() {
  reader_.stop();
  fail(kInternalError, kOutOfMemory);
}

void WebSocketTransport::pause_reading() { paused_ = true; }

void WebSocketTransport::resume_reading() {
  if (!paused_) return;
  paused_ = false;
  if (!started_) return;
  watch_partial();  // a message half-read when reading paused gets its whole timeout again
  read_more();
}

bool WebSocketTransport::may_read() const {
  return !reading_stopped_ && !dropped_ && !read_pending_ && (!paused_ || closing_);
}

void WebSocketTransport::read_more() {
  if (!may_read()) return;
  if (reader_.bulk_ahead(kBulkFrom)) {
    read_pending_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
                         self->read_pending_ = false;
                         if (ec)
                           return self->bulk_done(
                               0, ec == asio::error::operation_aborted ? ECANCELED : ec.value());
                         self->read_bulk();
                       }));
    return;
  }
  read_plain();
}

void WebSocketTransport::read_plain() {
  boost::asio::mutable_buffer into;
  try {
    into = reader_.prepare();
  } catch (const std::bad_alloc&) {
    out_of_memory();
    into = reader_.prepare();  // the scratch buffer, now that the reader has stopped
  }
  read_pending_ = true;
  socket_.async_read_some(
      into, asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->read_pending_ = false;
        if (ec) {
          self->reading_stopped_ = true;
          self->finish(ec == asio::error::eof ? "transport close" : "transport error");
          self->drop();
          return;
        }
        // After a failure the rest of the peer's input is read and thrown away (the
        // reader ignores it), so the peer gets to read our close frame instead of a
        // reset.
        self->take(n, false);
        if (self->dropped_) return;
        self->watch_partial();
        // The next read waits until the writes this one caused (deferred, as an inline relay's are) have gone
        // out: a sender's frames keep arriving meanwhile, so each read, and each relayed write, carries more
        // of them, instead of a read for every frame or two of a fast sender.
        asio::defer(self->strand_, [self] { self->read_more(); });
      }));
}

// Hands `n` bytes that arrived (by the last prepare, or unmasked by a bulk step) to the reader and what
// they complete to the handlers.
void WebSocketTransport::take(std::size_t n, bool bulk) {
  try {
    std::vector<FrameReader::Event> events;
    if (bulk) {
      reader_.commit_bulk(n, events);
    } else {
      reader_.commit(n, events);
    }
    for (auto& e : events) {
      if (dropped_) return;
      handle(e);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

// The socket is readable and a large frame body is coming: the next step of it is read and unmasked on a
// bulk reader, the transport waits on its strand.
void WebSocketTransport::read_bulk() {
  if (!may_read()) return;
  std::optional<FrameReader::BulkStep> step;
  try {
    step = reader_.prepare_bulk(kBulkFrom, kBulkStep);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  if (!step) {
    // The ordinary read reports the budget's refusal, or reads on for a reader that stopped.
    if (!dropped_) read_plain();
    return;
  }
  read_pending_ = true;
  bulk_running_ = true;
  bulk_readers().post(
      [self = shared_from_this(), fd = static_cast<std::intptr_t>(socket_.native_handle()), step = *step] {
        std::size_t got = 0;
        int error = 0;
        while (got < step.size) {
          const long long r = socket_reads::receive_now(fd, step.data + got, step.size - got, error);
          if (r > 0) {
            step.unmask(got, static_cast<std::size_t>(r));  // while the bytes are in cache
            got += static_cast<std::size_t>(r);
            continue;
          }
          if (r == 0) {
            error = EPIPE;  // the peer closed
            break;
          }
          if (error != 0) break;
          // The sender is on its way: wait for it here, so the I/O threads are not woken for every piece.
          // A pause hands the waiting back to them (drop() shuts the socket down, which ends the wait too).
          const int k = socket_reads::wait_readable(fd, kBulkPatienceMs, error);
          if (k == 0) break;
          if (k < 0 && error != 0) break;
        }
        asio::post(self->strand_, [self, got, error] { self->bulk_done(got, error); });
      });
}

// `error`: 0 (the socket had no more for now), EPIPE (the peer closed), ECANCELED or another errno.
void WebSocketTransport::bulk_done(std::size_t n, int error) {
  read_pending_ = false;
  if (bulk_running_) {
    bulk_running_ = false;
    if (dropped_) {
      // What drop() left for the bulk reader to finish with.
      reader_.stop();
      beast::error_code ignored;
      socket_.close(ignored);
      return;
    }
    take(n, true);
  }
  if (dropped_) return;
  if (error != 0) {
    reading_stopped_ = true;
    finish(error == EPIPE ? "transport close" : "transport error");
    drop();
    return;
  }
  if (n > 0) watch_partial();
  read_more();
}

// While a message is half-read, it must keep arriving: a peer that goes quiet in the middle of one loses
// its connection (and the memory the message holds) after the partial timeout.
void WebSocketTransport::watch_partial() {
  if (!reader_.partial() || dropped_) return;
  last_progress_ = std::chrono::steady_clock::now();
  if (!partial_watched_) arm_partial(last_progress_ + limits_.partial_timeout);
}

void WebSocketTransport::arm_partial(std::chrono::steady_clock::time_point when) {
  partial_watched_ = true;
  partial_timer_.expires_at(when);
  partial_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->partial_watched_ = false;
    if (ec || self->dropped_ || self->reading_stopped_ || !self->reader_.partial()) return;
    if (self->paused_ && !self->closing_) return;  // not the peer's delay; resuming restarts the wait
    auto due = self->last_progress_ + self->limits_.partial_timeout;
    if (std::chrono::steady_clock::now() < due) return self->arm_partial(due);
    self->fail(kPolicyViolation, kIncompleteMessage);
  });
}

void WebSocketTransport::handle(FrameReader::Event& e) {
  switch (e.kind) {
    case FrameReader::Event::kBinary: {
      if (closing_ || !handlers_.on_packet) return;
      InPacket p;
      p.is_binary = true;
      p.binary = std::move(e.data);
      handlers_.on_packet(std::move(p));
      return;
    }
    case FrameReader::Event::kText: {
      if (closing_ || !handlers_.on_packet) return;
      // The text is moved on, not copied (a large one is parsed later, on a worker).
      std::optional<InPacket> p;
      if (!e.text.empty() && e.text[0] >= '0' && e.text[0] <= '6') {
        p.emplace();
        p->type = static_cast<PacketType>(e.text[0]);
        e.text.erase(0, 1);
        p->text = std::move(e.text);
      }
      if (!p) {
        finish("parse error");
        close();
        return;
      }
      handlers_.on_packet(std::move(*p));
      return;
    }
    case FrameReader::Event::kPing:
      // A pong not yet written is replaced: a peer that pings without reading gets one answer, not a
      // queue of them.
      if (!close_sent_) {
        pending_pong_ = control_frame(Opcode::kPong, e.data);
        write_next();
      }
      return;
    case FrameReader::Event::kPong:
      return;
    case FrameReader::Event::kClose:
      return peer_close(e.data);
    case FrameReader::Event::kError:
      return fail(e.error_code, e.error_code == kInvalidPayload ? "parse error" : "transport error");
  }
}

void WebSocketTransport::peer_close(std::span<const std::uint8_t> payload) {
  peer_closed_ = true;
  reading_stopped_ = true;
  if (close_sent_) {
    drop();  // the close handshake we started is complete
  } else {
    // Answer with the peer's code; what is still queued is dropped, the peer no longer reads.
    closing_ = true;
    close_sent_ = true;
    clear_queue();
    arm_close_deadline();
    std::vector<std::uint8_t> echo;
    if (payload.size() >= 2) echo.assign(payload.begin(), payload.begin() + 2);
    queue_control(Opcode::kClose, echo);
  }
  finish("transport close");
}

// ---- writing ---------------------------------------------------------------------------------------

void WebSocketTransport::send(OutPacket packet) {
  std::vector<OutPacket> one;
  one.push_back(std::move(packet));
  send(std::move(one));
}

void WebSocketTransport::send(std::vector<OutPacket> packets) {
  if (closing_ || finished_ || dropped_) return;
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += packet_bytes(p);
  // What waits behind the write under way is bounded; a message of any size may wait alone.
  if (!queue_.empty() && backlog_ + bytes > limits_.backlog_limit) {
    // The peer does not read what it is sent. Nothing more can reach it in time, so the connection is
    // dropped rather than holding ever more memory for it.
    auto self = shared_from_this();  // the handlers may let go of this transport
    finish(kSlowConsumer);
    drop();
    return;
  }
  backlog_ += bytes;
  for (auto& p : packets) queue_.push_back(std::move(p));
  write_next();
}

void WebSocketTransport::queue_control(Opcode opcode, const std::vector<std::uint8_t>& payload) {
  control_queue_.push_back(control_frame(opcode, payload));
  write_next();
}

void WebSocketTransport::clear_queue() {
  queue_.clear();
  backlog_ = 0;
}

void WebSocketTransport::write_next() {
  if (writing_ || dropped_) return;
  if (control_queue_.empty() && queue_.empty() && !pending_pong_) {
    if (closing_ && !close_sent_) {
      close_sent_ = true;
      queue_control(Opcode::kClose, close_payload(kNormalClosure));
    }
    return;
  }
  buffers_.clear();
  batch_.clear();
  batch_controls_.clear();
  if (pending_pong_) {
    batch_controls_.push_back(std::move(*pending_pong_));
    pending_pong_.reset();
  }
  while (!control_queue_.empty()) {
    batch_controls_.push_back(std::move(control_queue_.front()));
    control_queue_.pop_front();
  }
  for (const auto& c : batch_controls_) buffers_.push_back(asio::buffer(c));
  const std::size_t count = std::min(queue_.size(), kBatchPackets);
  std::size_t bytes = 0;
  std::size_t copied = 0;
  while (!queue_.empty() && batch_.size() < count && (batch_.empty() || bytes < kBatchBytes)) {
    OutPacket p = std::move(queue_.front());
    queue_.pop_front();
    backlog_ -= packet_bytes(p);
    const std::size_t size = p.binary ? p.binary->size() : p.text ? p.text->size() : 0;
    bytes += size;
    copied += kMaxFrameHeader + 1 + (size <= kCopyAtMost ? size : 0);
    batch_.push_back(std::move(p));
  }
  // Buffers point into `copy_`: reserved whole first, it does not move while it is filled.
  copy_.clear();
  copy_.reserve(copied);
  std::size_t segment = 0;  // where the bytes not yet in a buffer begin
  auto end_segment = [&] {
    if (copy_.size() > segment)
      buffers_.push_back(asio::buffer(copy_.data() + segment, copy_.size() - segment));
    segment = copy_.size();
  };
  for (const auto& p : batch_) {
    std::uint8_t h[kMaxFrameHeader + 1];
    const std::uint8_t* payload = nullptr;
    std::size_t size = 0;
    std::size_t n = 0;
    if (p.binary) {
      payload = p.binary->data();
      size = p.binary->size();
      n = write_frame_header(h, Opcode::kBinary, size);
    } else {
      if (p.text) {
        payload = reinterpret_cast<const std::uint8_t*>(p.text->data());
        size = p.text->size();
      }
      n = write_frame_header(h, Opcode::kText, size + 1);
      h[n++] = static_cast<std::uint8_t>(p.type);  // the Engine.IO type digit opens the payload
    }
    copy_.insert(copy_.end(), h, h + n);
    if (size == 0) continue;
    if (size <= kCopyAtMost) {
      copy_.insert(copy_.end(), payload, payload + size);
    } else {
      end_segment();
      buffers_.push_back(asio::buffer(payload, size));
    }
  }
  end_segment();
  writing_ = true;
  asio::async_write(
      socket_, buffers_,
      asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        self->batch_.clear();
        self->batch_controls_.clear();
        if (self->copy_.capacity() > kKeepCopyBuffer) self->copy_ = {};
        if (ec) {
          self->finish("transport error");
          self->drop();
          return;
        }
        if (self->close_sent_ && self->control_queue_.empty() && self->queue_.empty() &&
            !self->pending_pong_) {
          // Our close frame is out. Wait for the peer's unless it already came or reading has ended.
          if (self->peer_closed_ || self->reading_stopped_) self->drop();
          return;
        }
        self->write_next();
      }));
}

void WebSocketTransport::arm_close_deadline() {
  close_deadline_.expires_after(kCloseGrace);
  close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->drop();
  });
}

void WebSocketTransport::close() {
  if (closing_ || dropped_) return;
  closing_ = true;
  if (!started_) {
    // Never read from (a refused upgrade): read now, to see the peer's answer to our close frame.
    started_ = true;
  }
  read_more();  // also when paused: the peer's answer to our close frame must be read
  arm_close_deadline();
  write_next();
}

void WebSocketTransport::fail(std::uint16_t code, const std::string& reason) {
  if (close_sent_) {
    drop();
  } else {
    // The state changes before the handlers hear of it: they may call close() at once.
    closing_ = true;
    close_sent_ = true;
    clear_queue();
    arm_close_deadline();
    queue_control(Opcode::kClose, close_payload(code));
    if (started_) read_more();  // a paused read loop goes on, to see the peer's answer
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
  // A half-read message goes now with its share of the incoming budget, not when the partial timer (which
  // keeps this transport alive) would have fired.
  partial_timer_.cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  // A bulk reader still uses the message and the descriptor (which must not be reused under it); it
  // lets go of both when it is done.
  if (!bulk_running_) {
    reader_.stop();
    socket_.close(ignored);
  }
  slot_.reset();
  clear_queue();
  control_queue_.clear();
  pending_pong_.reset();
  finish("transport close");
}

void reject_upgrade(beast::tcp_stream stream, int status, std::string body, std::shared_ptr<void> slot) {
  struct State {
    beast::tcp_stream stream;
    bhttp::response<bhttp::string_body> response;
    std::shared_ptr<void> slot;
  };
  auto state = std::make_shared<State>(State{std::move(stream), {}, std::move(slot)});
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
