#include "platform/http/server.h"

#include <array>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/descriptors.h"
#include "platform/http/budgeted_body.h"
#include "platform/http/query.h"
#include "platform/listen_socket.h"
#include "platform/log.h"
#include "platform/thread_scheduling.h"

namespace kivo::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body is read in steps of up to this much. Beast reads into the room its buffer has, at least 512 bytes,
// and the buffer a head was read into has little more: a large body then took a system call, a timer reset
// and a reactor turn per 512 bytes (60 MB/s over loopback).
constexpr std::size_t kBodyReadStep = 64 * 1024;  // the most Beast reads at once
// A streamed answer is read and sent in pieces of this size: what a client that stops reading holds
// beyond its socket's buffers.
constexpr std::size_t kStreamPiece = 256 * 1024;
// How long, and how much, a refused request's remaining input is read and dropped before closing. A body
// refused as too large is drained for the time alone: its client is most likely still sending it, and a
// close with input unread resets the connection, which loses the answer at a client that has not read it
// yet (most report the failed send instead).
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 1 << 20;
// How long accepting pauses when the connection limit is reached or descriptors have run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only loopback names may appear in Host: a page elsewhere whose DNS name was rebound to 127.0.0.1 sends
// its own name and is refused. A request without Host (HTTP/1.0 tools) cannot come from such a page.
bool host_allowed(const bhttp::request_header<>& req) {
  auto it = req.find(bhttp::field::host);
  if (it == req.end()) return true;
  std::string_view host = sv(it->value());
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    host.remove_prefix(close + 1);
    if (!host.empty()) {
      if (host.front() != ':' || !all_digits(host.substr(1))) return false;
    }
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
  }
  return name == "127.0.0.1" || beast::iequals({name.data(), name.size()}, "localhost") || name == "::1";
}

using BodyRequest = bhttp::request<BudgetedBody>;

// The answer to a request that the parser refused: a malformed request line or header, a control character
// in it, an invalid or conflicting Content-Length, a broken chunked body (400), a request line (414) or a
// head (431) past the header limit. Nothing for what is not the client's malformed request (a closed or
// idle connection, a body over the limit), which is dealt with elsewhere.
std::optional<Response> refusal_for(beast::error_code ec, const beast::flat_buffer& unparsed) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::header_limit: {
      // The parser takes nothing of a head before it has all of it: the buffer holds it from its start.
      const auto data = unparsed.cdata();
      const std::string_view head(static_cast<const char*>(data.data()), data.size());
      if (head.find('\n') == std::string_view::npos)
        return Response::json(414, Json{{"error", "Request line too long"}});
      return Response::json(431, Json{{"error", "Request header too large"}});
    }
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_chunk:
    case bhttp::error::bad_chunk_extension:
    case bhttp::error::bad_obs_fold:
      return Response::json(400, Json{{"error", "Bad request"}});
    default:
      return std::nullopt;
  }
}

Request to_request(BodyRequest&& breq, std::shared_ptr<const ConnectionPeer> peer) {
  Request r;
  r.peer = std::move(peer);
  r.method = std::string(breq.method_string());
  r.target = std::string(breq.target());
  std::string_view target = sv(breq.target());
  auto qmark = target.find('?');
  r.path = percent_decode(target.substr(0, qmark), false);
  if (qmark != std::string_view::npos) r.query = parse_query(target.substr(qmark + 1));
  for (const auto& f : breq) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(breq.body().data);
  r.memory = std::make_shared<ByteBudget::Lease>(std::move(breq.body().lease));
  return r;
}

struct Mount {
  std::string prefix;
  std::shared_ptr<SocketHandler> handler;
};

// The number of open connections; each holds a slot (a shared_ptr whose deleter gives it back), which
// may outlive the server.
struct ConnectionCount {
  std::atomic<std::size_t> open{0};
};

std::shared_ptr<void> take_slot(const std::shared_ptr<ConnectionCount>& count) {
  count->open.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<void>(nullptr,
                               [count](void*) { count->open.fetch_sub(1, std::memory_order_relaxed); });
}

std::size_t default_max_connections() {
  const std::size_t fds = descriptors::open_limit();
  if (fds == 0) return 4096;
  // Room for the data files, the database, cloud requests and the reserved descriptor.
  return fds > 128 ? fds - fds / 8 - 32 : std::max<std::size_t>(fds / 2, 1);
}

ServerOptions resolved(ServerOptions o) {
  if (!o.incoming_budget) o.incoming_budget = std::make_shared<ByteBudget>(2 * o.body_limit);
  if (o.max_connections == 0) o.max_connections = default_max_connections();
  return o;
}

}  // namespace

struct Server::Impl {
  Impl(const Router& r, WorkerPool& p, ServerOptions o)
      : router(r), pool(p), options(resolved(std::move(o))) {}
  ~Impl() { descriptors::release(reserve_fd); }

  const Router& router;
  WorkerPool& pool;
  const ServerOptions options;
  net::io_context io;
  net::strand<net::io_context::executor_type> accept_strand{io.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_timer{accept_strand};
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  bool accepting = true;  // on accept_strand
  int reserve_fd = -1;    // given up to accept (and close) a connection when descriptors run out
  // When each condition was last logged: once, and again only after a quiet minute.
  std::optional<std::chrono::steady_clock::time_point> last_limit_log, last_fds_log;
  std::vector<Mount> mounts;
  std::vector<std::thread> threads;

  // Route handlers running on the pool. Each holds its connection, whose socket belongs to `io`: the
  // server waits for them before `io` goes, so no connection outlives it.
  std::mutex handlers_mutex;
  std::condition_variable handlers_done;
  std::size_t handlers_running = 0;

  void handler_started() {
    std::lock_guard lock(handlers_mutex);
    ++handlers_running;
  }
  void handler_finished() {
    std::lock_guard lock(handlers_mutex);
    if (--handlers_running == 0) handlers_done.notify_all();
  }
  void wait_for_handlers() {
    std::unique_lock lock(handlers_mutex);
    handlers_done.wait(lock, [this] { return handlers_running == 0; });
  }

  const Mount* find_mount(std::string_view target) const {
    for (const auto& m : mounts)
      if (target.substr(0, m.prefix.size()) == m.prefix) return &m;
    return nullptr;
  }

  void accept();
  void accept_later();
  void shed_one_connection();
};

namespace {

// One HTTP connection: reads a request, has it answered, writes the answer, and reads the next while the
// client keeps the connection alive. Requests of one connection are answered in order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server, std::shared_ptr<void> slot)
      : peer_(ConnectionPeer::of(socket)),
        stream_(std::move(socket)),
        server_(server),
        slot_(std::move(slot)) {}

  // Runs a step of this connection; a failed allocation in it closes the connection instead of ending
  // the process (what was half-done is dropped with it).
  template <typename... Args>
  auto guarded(void (Session::*step)(Args...)) {
    return [self = shared_from_this(), step](Args... args) {
      try {
        ((*self).*step)(args...);
      } catch (const std::bad_alloc&) {
        log::error("[http] out of memory while serving a connection; closing it");
        self->parser_.reset();
        self->buffer_ = beast::flat_buffer();
        self->close();
      }
    };
  }

  void start() { net::dispatch(stream_.get_executor(), guarded(&Session::read_header)); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.options.body_limit);
    parser_->get().body().lease = ByteBudget::Lease(server_.options.incoming_budget);
    // The whole head within the limit, counted from the end of the previous answer: this also closes
    // a keep-alive connection that stays idle.
    stream_.expires_after(server_.options.head_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, guarded(&Session::on_header));
  }

  void on_header(beast::error_code ec, std::size_t) {
    // A declared Content-Length over the limit is reported while the header is parsed.
    if (ec == bhttp::error::body_limit) {
      version_ = parser_->get().version();
      return too_large();
    }
    if (ec) return refuse_or_close(ec);  // malformed, closed by the peer, or idle too long
    auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    if (!host_allowed(req)) return write(Response::json(403, Json{{"error", "Forbidden"}}), true);
    if (auto len = parser_->content_length(); len && *len > server_.options.body_limit) return too_large();

    mount_ = server_.find_mount(sv(req.target()));
    if (mount_ && beast::websocket::is_upgrade(req)) {
      stream_.expires_never();
      BeastRequest upgrade(std::move(parser_->release().base()));
      mount_->handler->handle_websocket(std::move(stream_), std::move(upgrade), std::move(slot_), peer_);
      return;
    }
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      stream_.expires_after(server_.options.write_timeout);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (ec) return self->close();
                           self->guarded (&Session::read_body)();
                         });
      return;
    }
    read_body();
  }

  // The body is read piece by piece, each within the idle timeout: a body may take as long as it needs
  // while it keeps arriving, and one that stops is dropped with its connection.
  void read_body() {
    if (parser_->is_done()) return on_body({}, 0);
    if (buffer_.capacity() < kBodyReadStep) buffer_.reserve(kBodyReadStep);
    stream_.expires_after(server_.options.body_idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_, guarded(&Session::on_body_part));
  }

  void on_body_part(beast::error_code ec, std::size_t) {
    if (ec || parser_->is_done()) return on_body(ec, 0);
    read_body();
  }

  void on_body(beast::error_code ec, std::size_t) {
    buffer_.shrink_to_fit();  // an idle keep-alive connection keeps no read room it does not need
    if (ec == bhttp::error::body_limit) return parser_->get().body().over_budget ? busy() : too_large();
    if (ec) {
      // Cut off, malformed or stalled: what the request belonged to below a mount ends now.
      if (mount_ && parser_) mount_->handler->body_failed(sv(parser_->get().target()));
      return refuse_or_close(ec);
    }
    stream_.expires_never();
    Request req = to_request(parser_->release(), peer_);
    parser_.reset();
    auto self = shared_from_this();
    // Dispatched: from an I/O thread the write starts at once, on that thread (its first send is made there
    // and then; only its completion waits), without waking another thread for it; from a worker it is
    // posted as usual.
    auto reply = [self](Response r) {
      net::dispatch(self->stream_.get_executor(),
                    [self, r = std::move(r)]() mutable { self->write(std::move(r), false); });
    };
    if (mount_) {
      // The Socket.IO layer charges what it keeps of a message to the budget itself.
      req.memory.reset();
      mount_->handler->handle_http(std::move(req), std::move(reply));
    } else {
      auto gone = std::make_shared<std::atomic<bool>>(false);
      req.client_gone = gone;
      watch_client(std::move(gone));
      Server::Impl& server = server_;
      server.handler_started();
      server.pool.post([&server, self, req = std::move(req), reply = std::move(reply)]() mutable {
        {
          auto answer = std::move(reply);
          answer(server.router.dispatch(req));
        }
        // The connection is let go before the server hears that the handler is done.
        self.reset();
        server.handler_finished();
      });
    }
  }

  // The body is not kept: a mounted handler (a polling session) hears that its request was refused, the
  // answer goes out, what still comes of the body is read and dropped (closing with input unread would
  // reset the connection and lose the answer), then the connection closes.
  void refuse_body(Response answer) {
    if (parser_) {
      auto target = sv(parser_->get().target());
      if (const Mount* m = server_.find_mount(target)) m->handler->body_failed(target);
    }
    drain_before_close_ = true;
    drain_limit_ = std::numeric_limits<std::size_t>::max();
    write(std::move(answer), true);
  }

  void too_large() { refuse_body(Response::json(413, Json{{"error", "Request body too large"}})); }

  // A body within the limit that the incoming budget, spent on other requests, cannot hold now: refused
  // as busy, so the client may send it again shortly.
  void busy() { refuse_body(Response::json(503, Json{{"error", "Server busy; try again shortly"}})); }

  // While a route handler works, a connection the client closed is noticed (its socket turns readable with
  // nothing to read), so the handler can stop work that nobody will hear. Bytes to read instead are the
  // client's next request: it is still there.
  void watch_client(std::shared_ptr<std::atomic<bool>> gone) {
    watching_ = true;
    await_client(std::move(gone));
  }

  void await_client(std::shared_ptr<std::atomic<bool>> gone) {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), gone](beast::error_code ec) {
          if (ec || !self->watching_) return;  // cancelled: the answer is being written
          // The wait may end without anything to read (the reactor wakes it on any event of the socket): the
          // peek must not block, and nothing to read means wait again.
          auto& socket = self->stream_.socket();
          char c;
          beast::error_code peek_ec;
          socket.non_blocking(true, peek_ec);
          const std::size_t n = socket.receive(net::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
          beast::error_code restore_ec;
          socket.non_blocking(false, restore_ec);
          if (peek_ec == net::error::would_block || peek_ec == net::error::try_again)
            return self->await_client(gone);
          self->watching_ = false;
          if (peek_ec || n == 0) gone->store(true, std::memory_order_relaxed);
        });
  }

  void stop_watching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  // A request the parser refused is answered before the connection closes; the rest of what the client sent
  // is not read as a request.
  void refuse_or_close(beast::error_code ec) {
    auto answer = refusal_for(ec, buffer_);
    if (!answer) return close();
    version_ = 11;  // what the request line said cannot be relied on
    head_ = false;
    drain_before_close_ = true;
    write(std::move(*answer), true);
  }

  void write(Response r, bool close_after) {
    stop_watching();
    if (r.source && r.status >= 200 && r.status <= 599 && r.status != 204 && r.status != 304)
      return write_streamed(std::move(r), close_after);
    // A final answer must be 2xx to 5xx; anything else would leave the client waiting or unable to parse.
    if (r.status < 200 || r.status > 599) r.status = 500;
    // These answers carry no body by definition; Beast refuses to frame one, and throwing here, on an I/O
    // thread, would end the process.
    if (r.status == 204 || r.status == 304) r.body.clear();
    auto res =
        std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), version_);
    res->set(bhttp::field::server, "KIVO Corvana Server");
    if (!r.content_type.empty()) res->set(bhttp::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers) res->insert(name, value);
    res->keep_alive(keep_alive_ && !close_after);
    res->body() = std::move(r.body);
    res->prepare_payload();
    if (head_) res->body().clear();  // Content-Length stays that of the GET answer
    stream_.expires_after(server_.options.write_timeout);
    auto on_written = [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!res->keep_alive()) return self->drain_before_close_ ? self->drain_and_close() : self->close();
      self->guarded (&Session::read_header)();
    };
    bhttp::async_write(stream_, *res, std::move(on_written));
  }

  // What a streamed answer needs while it is sent: the response, its serializer, and two pieces, one
  // being written to the client while the source fills the other. Touched only on the connection's
  // executor, except the piece a read fills on a worker (`reading`), which nothing else touches meanwhile.
  struct Streamed {
    bhttp::response<bhttp::buffer_body> response;
    bhttp::response_serializer<bhttp::buffer_body> serializer{response};
    std::shared_ptr<BodySource> source;
    std::unique_ptr<char[]> pieces[2];
    std::uint64_t unread = 0;  // bytes of the body not yet read from the source
    std::uint64_t unsent = 0;  // bytes not yet handed to a write
    int reading = -1;          // the piece a read is filling
    int sending = -1;          // the piece a write is sending
    int ready = -1;            // the piece read and waiting for the write before it
    std::size_t ready_bytes = 0;
    bool ended = false;  // cut short: nothing more is read or written

    // A piece neither being sent nor waiting to be, or -1.
    int free_piece() const {
      for (int i = 0; i < 2; ++i)
        if (i != sending && i != ready) return i;
      return -1;
    }
  };

  // The head first, with the source's size as Content-Length; then pieces are read on a worker (a file
  // read and the cipher must not hold an I/O thread), the next while the one before is being written, so
  // the client waits for the slower of the two instead of both, and a client that does not read holds two
  // pieces.
  void write_streamed(Response r, bool close_after) {
    auto out = std::make_shared<Streamed>();
    auto& res = out->response;
    res.result(static_cast<bhttp::status>(r.status));
    res.version(version_);
    res.set(bhttp::field::server, "KIVO Corvana Server");
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers) res.insert(name, value);
    res.keep_alive(keep_alive_ && !close_after);
    out->source = std::move(r.source);
    const std::uint64_t size = out->source->size();
    res.content_length(size);
    res.body().data = nullptr;
    res.body().more = !head_ && size > 0;
    out->unread = out->unsent = res.body().more ? size : 0;
    stream_.expires_after(server_.options.write_timeout);
    bhttp::async_write_header(stream_, out->serializer,
                              [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                                if (ec) return self->close();
                                if (out->unsent == 0) return self->guarded(&Session::after_streamed)(out);
                                self->guarded (&Session::read_piece)(out);
                              });
  }

  void after_streamed(std::shared_ptr<Streamed> out) {
    if (!out->response.keep_alive()) return close();
    read_header();
  }

  // Starts reading the next piece when there is one and a piece to read it into.
  void read_piece(std::shared_ptr<Streamed> out) {
    if (out->ended || out->reading >= 0 || out->unread == 0) return;
    const int into = out->free_piece();
    if (into < 0) return;
    out->reading = into;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, out->unread));
    Server::Impl& server = server_;
    server.handler_started();
    server.pool.post([&server, self = shared_from_this(), out, into, want]() mutable {
      std::size_t n = 0;
      bool failed = false;
      try {
        auto& piece = out->pieces[into];
        if (!piece) piece = std::make_unique_for_overwrite<char[]>(kStreamPiece);
        n = out->source->read(piece.get(), want);
      } catch (const std::exception& e) {
        log::error(std::string("[http] a streamed answer failed: ") + e.what());
        failed = true;
      }
      net::post(self->stream_.get_executor(),
                [self, out, n, failed] { self->guarded (&Session::on_piece_read)(out, n, failed); });
      self.reset();
      server.handler_finished();
    });
  }

  void on_piece_read(std::shared_ptr<Streamed> out, std::size_t n, bool failed) {
    const int piece = out->reading;
    out->reading = -1;
    if (out->ended) return;
    if (failed || n == 0) {
      // Cut short: the client sees fewer bytes than announced, but every byte read before goes out.
      out->ended = true;
      if (out->sending < 0) close();
      return;
    }
    out->unread -= n;
    out->ready = piece;
    out->ready_bytes = n;
    send_piece(out);
    read_piece(out);
  }

  // Writes the piece that is ready once the write before it has finished.
  void send_piece(std::shared_ptr<Streamed> out) {
    if (out->sending >= 0 || out->ready < 0) return;
    out->sending = out->ready;
    out->ready = -1;
    out->unsent -= out->ready_bytes;
    auto& body = out->response.body();
    body.data = out->pieces[out->sending].get();
    body.size = out->ready_bytes;
    body.more = out->unsent > 0;
    stream_.expires_after(server_.options.write_timeout);
    bhttp::async_write(stream_, out->serializer,
                       [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                         if (ec == bhttp::error::need_buffer) ec = {};
                         self->guarded (&Session::on_piece_sent)(out, ec);
                       });
  }

  void on_piece_sent(std::shared_ptr<Streamed> out, beast::error_code ec) {
    out->sending = -1;
    if (ec || out->ended) {
      out->ended = true;
      return close();
    }
    if (out->unsent == 0) return after_streamed(out);
    send_piece(out);
    read_piece(out);
  }

  // Closing with unread input would reset the connection, and the client could lose the answer before
  // reading it: the sending side is shut first and what still comes is read and dropped, for a bounded
  // time and amount.
  void drain_and_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_ = beast::flat_buffer();
    parser_.reset();  // with the part of a body it holds, and that part's share of the incoming budget
    drain_space_ = std::make_unique<std::array<char, kBodyReadStep>>();
    stream_.expires_after(kDrainTime);
    drain(0);
  }

  void drain(std::size_t drained) {
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(*drain_space_), [self, drained](beast::error_code ec, std::size_t n) {
      if (ec || n > self->drain_limit_ - drained) return self->close();
      self->drain(drained + n);
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<const ConnectionPeer> peer_;  // asked about only when a request needs it
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<BudgetedBody>> parser_;
  Server::Impl& server_;
  std::shared_ptr<void> slot_;  // counts this connection against the limit
  const Mount* mount_ = nullptr;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool watching_ = false;  // watch_client's wait is under way
  bool drain_before_close_ = false;
  std::size_t drain_limit_ = kDrainLimit;
  std::unique_ptr<std::array<char, kBodyReadStep>> drain_space_;  // only while draining
};

}  // namespace

namespace {

bool due(std::optional<std::chrono::steady_clock::time_point>& last) {
  auto now = std::chrono::steady_clock::now();
  bool log = !last || now - *last >= std::chrono::minutes(1);
  last = now;  // a condition that goes on stays quiet
  return log;
}

}  // namespace

void Server::Impl::accept() {
  if (!accepting) return;
  if (connections->open.load(std::memory_order_relaxed) >= options.max_connections) {
    // Further clients wait in the listen queue until connections close (idle ones do soon).
    if (due(last_limit_log)) {
      log::error("[http] " + std::to_string(options.max_connections) +
                 " connections open, the most allowed: new connections wait until some close");
    }
    return accept_later();
  }
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
      if (due(last_fds_log)) {
        log::error("[http] out of file descriptors (" + ec.message() +
                   "): waiting connections are closed until descriptors are free");
      }
      shed_one_connection();
      return accept_later();
    }
    if (ec) return accept_later();  // any other failure: try again after a pause, never at once
    {
      beast::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      try {
        std::make_shared<Session>(std::move(socket), *this, take_slot(connections))->start();
      } catch (const std::bad_alloc&) {
        log::error("[http] out of memory accepting a connection; closing it");
      }
    }
    accept();
  });
}

void Server::Impl::accept_later() {
  accept_timer.expires_after(kAcceptPause);
  accept_timer.async_wait([this](beast::error_code ec) {
    if (!ec) accept();
  });
}

// The descriptors are all taken: give up the reserved one, take the waiting connection with it and
// close it at once, so the client learns it is refused instead of waiting, and the pending connection no
// longer makes the acceptor ready again and again.
void Server::Impl::shed_one_connection() {
  descriptors::release(reserve_fd);
  reserve_fd = -1;
  descriptors::refuse_one(static_cast<std::intptr_t>(acceptor.native_handle()));
  reserve_fd = descriptors::reserve();
}

Server::Server(const Router& router, WorkerPool& pool, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, pool, std::move(options))) {}

Server::~Server() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->wait_for_handlers();
}

void Server::mount(std::string prefix, std::shared_ptr<SocketHandler> handler) {
  impl_->mounts.push_back(Mount{std::move(prefix), std::move(handler)});
}

void Server::listen() {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->options.address, ec);
  if (ec)
    throw std::runtime_error("invalid listening address " + impl_->options.address + ": " + ec.message());
  tcp::endpoint endpoint(address, impl_->options.port);
  const std::string where = impl_->options.address + ":" + std::to_string(impl_->options.port);
  auto& acc = impl_->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec) throw std::runtime_error("cannot open socket: " + ec.message());
  if (hold_port(acc, ec); ec) throw std::runtime_error("cannot set socket options: " + ec.message());
  const auto fail = [&where](const beast::error_code& error) {
    if (error == net::error::address_in_use)
      throw PortInUse("cannot listen on " + where + ": Address already in use");
    throw std::runtime_error("cannot listen on " + where + ": " + error.message());
  };
  if (acc.bind(endpoint, ec); ec) fail(ec);
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) fail(ec);
  acc.native_non_blocking(true, ec);  // so that shedding a connection never blocks
  impl_->reserve_fd = descriptors::reserve();
  net::dispatch(impl_->accept_strand, [impl = impl_.get()] { impl->accept(); });
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {

// Runs the I/O loop until it stops. A failure that escapes a connection's handler has already let go of
// that connection (its handler held it); the loop goes on for the others.
void run_io(net::io_context& io) {
  prefer_short_slices();
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::bad_alloc&) {
      log::error("[http] out of memory on an I/O thread; the connection that needed it is closed");
    } catch (const std::exception& e) {
      log::error(std::string("[http] unexpected failure on an I/O thread: ") + e.what());
    }
  }
}

}  // namespace

void Server::run() {
  // Without a listening socket or a connection the loop would run out of work and return; serving ends
  // only at stop().
  auto serving = net::make_work_guard(impl_->io);
  unsigned extra = impl_->options.io_threads > 1 ? impl_->options.io_threads - 1 : 0;
  for (unsigned i = 0; i < extra; ++i) impl_->threads.emplace_back([this] { run_io(impl_->io); });
  run_io(impl_->io);
}

void Server::stop() { impl_->io.stop(); }

void Server::stop_accepting() {
  net::dispatch(impl_->accept_strand, [impl = impl_.get()] {
    impl->accepting = false;
    impl->accept_timer.cancel();
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
}

net::io_context& Server::io_context() { return impl_->io; }

}  // namespace kivo::http
