#include "platform/socketio/engine_session.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>

#include "platform/json.h"
#include "platform/log.h"

namespace kivo::sio::engine {

namespace asio = boost::asio;

namespace {

// While an upgrade is probed, a held poll is answered with noop this often so the client can pause it.
constexpr auto kNoopInterval = std::chrono::milliseconds(100);
// Polling bodies and packets larger than this are checked and decoded on the offload thread.
constexpr std::size_t kOffloadBytes = 64 * 1024;
// The most packets a flushed outbox keeps room for.
constexpr std::size_t kOutboxReserve = 1024;
// The most POST bodies one turn takes up after its own (see Session::receive), so that a client that keeps
// sending cannot keep the strand's other work waiting.
constexpr int kArrivalsPerTurn = 4;
// While a body is handed on, every this many packets the next body (arrived meanwhile) is looked at.
constexpr unsigned kArrivalCheckEvery = 32;

// The sessions whose flushes a polling body's turn has asked for, on the thread running that turn: they
// are handed to another I/O thread together once the turn ends, rather than deferred onto this one,
// where they would wait for the turn and then hold up the body after it.
thread_local std::vector<std::shared_ptr<Session>>* turn_flushes = nullptr;

bool is_octet_stream(const http::Request& request) {
  auto type = request.header("Content-Type");
  return type && type->rfind("application/octet-stream", 0) == 0;
}

}  // namespace

Session::Session(std::string sid, Strand strand, const Options& options, PeerUser opened_by,
                 std::function<void(const std::string&)> on_ended)
    : sid_(std::move(sid)),
      from_this_user_(opened_by == PeerUser::kThisUser),
      strand_(std::move(strand)),
      options_(options),
      on_ended_(std::move(on_ended)),
      ping_timer_(strand_),
      pong_timer_(strand_),
      upgrade_timer_(strand_),
      noop_timer_(strand_) {}

void Session::open_polling(const http::Request& request, Reply reply,
                           const ConnectionHandler& on_connection) {
  kind_ = Kind::kPolling;
  polling_.hold(std::move(reply), cors_headers(request));
  open(on_connection);
}

void Session::open_websocket(std::shared_ptr<WebSocketTransport> ws, const ConnectionHandler& on_connection) {
  kind_ = Kind::kWebSocket;
  ws_ = std::move(ws);
  ws_->start(serving_handlers());
  open(on_connection);
}

void Session::open(const ConnectionHandler& on_connection) {
  Json open = Json::object();
  open["sid"] = sid_;
  open["upgrades"] = kind_ == Kind::kPolling ? Json::array({"websocket"}) : Json::array();
  open["pingInterval"] = options_.ping_interval.count();
  open["pingTimeout"] = options_.ping_timeout.count();
  open["maxPayload"] = options_.max_payload;
  queue({OutPacket::control(PacketType::kOpen, open.dump())});
  listener_ = on_connection(shared_from_this());
  schedule_ping();
}

WebSocketTransport::Handlers Session::serving_handlers() {
  std::weak_ptr<Session> weak = shared_from_this();
  return {
      [weak](InPacket p) {
        if (auto self = weak.lock()) self->on_packet(std::move(p));
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->end(reason, false);
      },
  };
}

void Session::receive(http::Request request, Reply reply) {
  if (request.method == "POST") {
    std::lock_guard lock(arrivals_mutex_);
    if (arrivals_open_) {
      arrivals_.push_back(Arrival{std::move(request), std::move(reply)});
      return;
    }
  }
  // Deferred, so the request goes on on this I/O thread instead of waking another one.
  asio::defer(strand_,
              [self = shared_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
                self->handle_request_guarded(std::move(request), std::move(reply));
              });
}

void Session::handle_request_guarded(http::Request request, Reply reply, bool answered) {
  try {
    handle_request(std::move(request), std::move(reply), answered);
  } catch (const std::bad_alloc&) {
    // What the request needed could not be had: the session goes, the others stay. The reply may have
    // been used already; the HTTP connection then ends unanswered.
    shutdown(WebSocketTransport::kOutOfMemory);
  }
}

void Session::take_arrivals(int most) {
  taking_arrivals_ = true;
  std::vector<Arrival> rest;
  for (int taken = 0;; ++taken) {
    std::optional<Arrival> next;
    {
      std::lock_guard lock(arrivals_mutex_);
      if (arrivals_.empty() || taken == most) {
        arrivals_open_ = false;
        rest.swap(arrivals_);
      } else {
        next.emplace(std::move(arrivals_.front()));
        arrivals_.erase(arrivals_.begin());
      }
    }
    if (!next) break;
    // What this session's own events sent goes out before its next body, as when the strand takes that.
    flush_outbox();
    handle_request_guarded(std::move(next->request), std::move(next->reply), next->answered);
  }
  taking_arrivals_ = false;
  // The strand takes these in the order they arrived, after what is already waiting on it.
  for (auto& a : rest) {
    asio::defer(strand_, [self = shared_from_this(), a = std::move(a)]() mutable {
      self->handle_request_guarded(std::move(a.request), std::move(a.reply), a.answered);
    });
  }
}

void Session::handle_request(http::Request request, Reply reply) {
  handle_request(std::move(request), std::move(reply), false);
}

void Session::handle_request(http::Request request, Reply reply, bool answered) {
  if (answered) reply = [](http::Response) {};  // its client has had the answer (see answer_arrival)
  Headers headers = cors_headers(request);
  if (ended_) {
    reply(PollingTransport::error_response(400, kUnknownSid, std::move(headers)));
    return;
  }
  if (kind_ == Kind::kWebSocket) {
    // The session was upgraded (or opened on WebSocket): polling requests are not part of it.
    reply(PollingTransport::error_response(400, kBadRequest, std::move(headers)));
    return;
  }
  if (request.method == "GET") {
    if (polling_.writable()) {
      // A second poll while one is held: the protocol ends the session, the held poll gets the close.
      reply(PollingTransport::error_response(400, kBadRequest, std::move(headers)));
      end("transport error", false);
      return;
    }
    polling_.hold(std::move(reply), std::move(headers));
    flush();
    return;
  }
  if (request.method != "POST") {
    reply(PollingTransport::error_response(400, kBadRequest, std::move(headers)));
    return;
  }
  if (is_octet_stream(request)) {
    reply(PollingTransport::error_response(400, kBadRequest, std::move(headers)));
    end("transport error", false);
    return;
  }
  if (request.body.size() > options_.max_payload) {
    http::Response r;
    r.status = 413;
    r.content_type = "text/plain";
    r.headers = std::move(headers);
    reply(std::move(r));
    end("transport error", false);
    return;
  }
  auto job =
      std::make_shared<PostJob>(PostJob{std::move(request.body), std::move(reply), std::move(headers)});
  job->answered = answered;
  if (post_running_) {
    // A client whose bodies were all answered may send the next while they are still being handed on:
    // that one waits its turn (and its answer, unless it had it already, waits with it).
    bool unanswered = !post_answered_;
    for (const auto& waiting : next_posts_) unanswered = unanswered || !waiting->answered;
    if (!unanswered) {
      next_posts_.push_back(std::move(job));
      return;
    }
    // Data requests overlap: the protocol has one at a time, so the session ends.
    job->reply(PollingTransport::error_response(400, kBadRequest, std::move(job->headers)));
    end("transport error", false);
    return;
  }
  start_post(job);
}

void Session::start_post(const std::shared_ptr<PostJob>& job) {
  post_running_ = true;
  if (job->body.size() > kOffloadBytes && options_.offload) {
    options_.offload([self = shared_from_this(), job] {
      bool valid = valid_payload(job->body);
      asio::post(self->strand_, [self, job, valid] { self->post_checked(job, valid); });
    });
    return;
  }
  post_checked(job, valid_payload(job->body));
}

void Session::post_checked(const std::shared_ptr<PostJob>& job, bool valid) {
  post_answered_ = job->answered;
  if (!valid) {
    post_running_ = false;
    job->reply(PollingTransport::error_response(400, kBadRequest, std::move(job->headers)));
    end("parse error", false);
    return;
  }
  if (!job->answered && !ended_ && !reading_held() && job->body.size() <= kOffloadBytes) {
    // A small body, while reading is not held, is answered before its packets are handed on: its client
    // sends the next body while these are being relayed rather than after, which would otherwise bound
    // a polling sender's rate. Should reading be held meanwhile, the next body waits unanswered, so no
    // more than that one (and the rest of this small one) is kept.
    post_answered_ = true;
    job->answered = true;
    // Written from here before the packets are handed on: its send is made now, while posted it waited
    // for an I/O thread to come free (both may be busy with relays for a millisecond and more).
    auto reply = std::move(job->reply);
    job->reply = nullptr;
    reply(PollingTransport::ok_response(std::move(job->headers)));
  }
  continue_post(job);
}

void Session::continue_post(const std::shared_ptr<PostJob>& job) {
  if (turn_flushes) return hand_on(job);  // a turn that is already collecting (a body started in one)
  // However the turn ends, the flushes it asked for are handed on (each session asks only once), before
  // the next body is taken up.
  struct Collecting {
    Strand::inner_executor_type io;
    std::vector<std::shared_ptr<Session>> flushes;
    ~Collecting() {
      turn_flushes = nullptr;
      if (flushes.empty()) return;
      try {
        // One posted task runs them all: one thread woken per turn, not one per receiver.
        asio::post(io, [flushes = std::move(flushes)] {
          for (const auto& session : flushes) {
            asio::dispatch(session->strand_, [session] { session->flush_outbox(); });
          }
        });
      } catch (const std::bad_alloc&) {
        for (const auto& session : flushes) {
          asio::defer(session->strand_, [session] { session->flush_outbox(); });
        }
      }
    }
  };
  {
    std::lock_guard lock(arrivals_mutex_);
    arrivals_open_ = true;
  }
  try {
    Collecting collecting{strand_.get_inner_executor(), {}};
    turn_flushes = &collecting.flushes;
    hand_on(job);
  } catch (...) {
    if (!taking_arrivals_) take_arrivals(0);  // the strand has them
    throw;
  }
  if (!taking_arrivals_) take_arrivals(kArrivalsPerTurn);  // otherwise the one further out goes on
}

// One packet at a time: a body of many tiny packets never exists as many packet objects at once.
void Session::hand_on(const std::shared_ptr<PostJob>& job) {
  for (unsigned handed = 0;; ++handed) {
    // Now and then, the next body that arrived meanwhile has its answer (see answer_arrival).
    if (handed % kArrivalCheckEvery == kArrivalCheckEvery - 1) answer_arrival();
    if (held_ && !ended_) {
      // The rest of the body (or, once it was all handed on, the answer) waits for the release.
      held_post_ = job;
      return;
    }
    if (job->pos > job->body.size()) break;
    const std::size_t at = job->pos;
    std::string_view part = payload_part(job->body, job->pos);
    if (part.size() > kOffloadBytes && options_.offload) {
      options_.offload([self = shared_from_this(), job, at, size = part.size()] {
        std::optional<InPacket> packet;
        try {
          packet = decode_part(std::string_view(job->body).substr(at, size));
        } catch (const std::bad_alloc&) {
        }
        asio::post(self->strand_, [self, job, packet = std::move(packet)]() mutable {
          if (!packet) {
            self->end(WebSocketTransport::kOutOfMemory, false);
          } else if (self->deliver_posted(std::move(*packet))) {
            return self->continue_post(job);
          }
          self->finish_post(job);
        });
      });
      return;
    }
    if (!deliver_posted(part)) break;
  }
  finish_post(job);
}

// False once the session ended or the client closed it: the rest of the body is dropped.
bool Session::deliver_posted(InPacket p) {
  if (ended_) return false;
  if (p.type == PacketType::kClose && !p.is_binary) {
    // The client closes: a poll it left waiting is answered with a noop, then the session is gone.
    polling_.release(PacketType::kNoop);
    end("transport close", false);
    return false;
  }
  on_packet(std::move(p));
  return !ended_;
}

bool Session::deliver_posted(std::string_view part) {
  if (part.empty() || part[0] != static_cast<char>(PacketType::kMessage))
    return deliver_posted(decode_part(part));
  if (!on_traffic(false)) return false;
  if (listener_) listener_->on_message_view(part.substr(1));
  return !ended_;
}

void Session::finish_post(const std::shared_ptr<PostJob>& job) {
  post_running_ = false;
  post_answered_ = false;
  job->body = {};
  if (!job->answered) job->reply(PollingTransport::ok_response(std::move(job->headers)));
  if (next_posts_.empty()) return;
  if (ended_) {
    auto waiting = std::move(next_posts_);
    next_posts_.clear();
    for (auto& next : waiting) {
      if (!next->answered) next->reply(PollingTransport::ok_response(std::move(next->headers)));
    }
    return;
  }
  auto next = std::move(next_posts_.front());
  next_posts_.pop_front();
  start_post(next);
}

void Session::answer_arrival() {
  // Only while the body under way was answered and none waits: a client sends one body at a time.
  if (ended_ || kind_ != Kind::kPolling || reading_held() || !post_answered_ || !next_posts_.empty()) return;
  Reply reply;
  Headers headers;
  {
    std::lock_guard lock(arrivals_mutex_);
    // Only a lone arrival: one answered here waits beside the body under way and the one its client sends
    // next waits unanswered, so a client that sends faster than its bodies are handed on is kept to three.
    if (arrivals_.size() != 1 || arrivals_.front().answered) return;
    Arrival& a = arrivals_.front();
    const std::string& body = a.request.body;
    // What handle_request would refuse, or answer only once the body is under way, is left to it.
    if (a.request.method != "POST" || is_octet_stream(a.request) || body.size() > kOffloadBytes ||
        body.size() > options_.max_payload || !valid_payload(body))
      return;
    a.answered = true;
    reply = std::move(a.reply);
    a.reply = nullptr;
    headers = cors_headers(a.request);
  }
  reply(PollingTransport::ok_response(std::move(headers)));
}

bool Session::on_traffic(bool is_pong) {
  if (ended_) return false;
  if (awaiting_pong_ && !pong_refreshed_ && !is_pong) {
    // Traffic while a pong is due (a large message may delay it): give the pong one more timeout.
    pong_refreshed_ = true;
    start_pong_timer();
  }
  return true;
}

void Session::on_packet(InPacket p) {
  if (!on_traffic(p.type == PacketType::kPong && !p.is_binary)) return;
  if (p.is_binary) {
    if (listener_) listener_->on_binary(std::move(p.binary));
    return;
  }
  switch (p.type) {
    case PacketType::kMessage:
      if (listener_) listener_->on_message(std::move(p.text));
      break;
    case PacketType::kPong:
      if (awaiting_pong_) {
        awaiting_pong_ = false;
        ++pong_gen_;
        pong_timer_.cancel();
        schedule_ping();
      }
      break;
    case PacketType::kPing:
      end("transport error", false);  // in this protocol version only the server pings
      break;
    case PacketType::kClose:
      end("transport close", false);
      break;
    default:
      break;  // open, upgrade and noop mean nothing here
  }
}

void Session::send(std::vector<OutPacket> packets) {
  std::lock_guard lock(outbox_mutex_);
  if (closed_) return;
  for (auto& p : packets) outbox_.push_back(std::move(p));
  schedule_flush();
}

void Session::send_text(std::shared_ptr<const std::string> text) {
  std::lock_guard lock(outbox_mutex_);
  if (closed_) return;
  outbox_.push_back(OutPacket::message(std::move(text)));
  schedule_flush();
}

void Session::schedule_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  if (turn_flushes) return turn_flushes->push_back(shared_from_this());
  // Deferred: an emit from an I/O thread (an inline handler relaying to a room) has every member's
  // flush run by that thread once the handler is done, instead of waking another thread per member.
  asio::defer(strand_, [self = shared_from_this()] { self->flush_outbox(); });
}

void Session::close() {
  asio::post(strand_, [self = shared_from_this()] { self->end("forced close", true); });
}

void Session::hold_reading() {
  holds_.fetch_add(1);
  // Usually called while a packet of this session is handed on: then it takes effect before the next one.
  if (strand_.running_in_this_thread()) return apply_holds();
  asio::post(strand_, [self = shared_from_this()] { self->apply_holds(); });
}

void Session::release_reading() {
  holds_.fetch_sub(1);
  // Always posted: resuming hands on packets, which must not happen inside the caller's own work.
  asio::post(strand_, [self = shared_from_this()] { self->apply_holds(); });
}

void Session::apply_holds() {
  const bool held = holds_.load() > 0;
  if (ended_ || held == held_) return;
  held_ = held;
  if (held) {
    if (ws_) ws_->pause_reading();
    return;
  }
  if (ws_) ws_->resume_reading();
  // A pong could not be read while reading was held: the client gets a whole timeout from now.
  if (awaiting_pong_) start_pong_timer();
  if (auto job = std::move(held_post_)) continue_post(job);
}

void Session::flush_outbox() {
  // Room for a batch like the last one (up to a bound), so a relay's sends do not regrow the outbox; made
  // before the lock is taken, since the sender may be appending meanwhile.
  std::vector<OutPacket> packets;
  packets.reserve(outbox_room_);
  {
    std::lock_guard lock(outbox_mutex_);
    packets.swap(outbox_);
    flush_posted_ = false;
  }
  outbox_room_ = std::min<std::size_t>(packets.size(), kOutboxReserve);
  if (!ended_) queue(std::move(packets));
}

void Session::queue(std::vector<OutPacket> packets) {
  if (kind_ == Kind::kWebSocket) {
    if (ws_) ws_->send(std::move(packets));
    return;
  }
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += p.binary ? p.binary->size() : 1 + (p.text ? p.text->size() : 0);
  if (!write_buffer_.empty() && write_buffer_bytes_ + bytes > options_.backlog_limit) {
    // The client stopped polling: its packets would pile up without end (and go out as one huge answer).
    end(WebSocketTransport::kSlowConsumer, false);
    return;
  }
  write_buffer_bytes_ += bytes;
  if (write_buffer_.empty()) {
    write_buffer_ = std::move(packets);
  } else {
    for (auto& p : packets) write_buffer_.push_back(std::move(p));
  }
  flush();
}

void Session::flush() {
  if (kind_ == Kind::kPolling && polling_.writable() && !write_buffer_.empty()) {
    std::vector<OutPacket> packets;
    packets.swap(write_buffer_);
    write_buffer_bytes_ = 0;
    polling_.send(packets);
  }
}

void Session::end(const std::string& reason, bool graceful) {
  if (ended_) return;
  ended_ = true;
  if (reason == WebSocketTransport::kSlowConsumer) {
    log::error("[socket.io] closing connection " + sid_ + ": slow consumer (more than " +
               std::to_string(options_.backlog_limit) + " bytes waiting to be sent)");
  } else if (reason == WebSocketTransport::kOutOfMemory) {
    log::error("[socket.io] closing connection " + sid_ + ": out of memory for a message it sent");
  } else if (reason == WebSocketTransport::kIncompleteMessage) {
    log::error("[socket.io] closing connection " + sid_ + ": a message stopped arriving half-way");
  }
  std::vector<OutPacket> pending;
  {
    std::lock_guard lock(outbox_mutex_);
    closed_ = true;
    pending.swap(outbox_);
  }
  ++ping_gen_;
  ++pong_gen_;
  ping_timer_.cancel();
  pong_timer_.cancel();
  cancel_upgrade();

  if (auto job = std::move(held_post_)) finish_post(job);
  if (kind_ == Kind::kPolling) {
    if (graceful && polling_.writable()) {
      for (auto& p : pending) write_buffer_.push_back(std::move(p));
      write_buffer_.push_back(OutPacket::control(PacketType::kClose));
      polling_.send(write_buffer_);
    } else {
      polling_.release(PacketType::kClose);
    }
    write_buffer_.clear();
    write_buffer_bytes_ = 0;
  } else if (ws_) {
    ws_->clear_handlers();
    if (graceful) {
      for (auto& p : pending) ws_->send(std::move(p));
    }
    ws_->close();
    ws_.reset();
  }

  auto listener = std::move(listener_);
  listener_.reset();
  if (listener) listener->on_close(reason);
  if (on_ended_) on_ended_(sid_);
}

void Session::shutdown(const std::string& reason) { end(reason, false); }

// ---- heartbeat -------------------------------------------------------------------------------------

void Session::schedule_ping() {
  unsigned gen = ++ping_gen_;
  ping_timer_.expires_after(options_.ping_interval);
  ping_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->ping_gen_ || self->ended_) return;
    self->queue({OutPacket::control(PacketType::kPing)});
    self->awaiting_pong_ = true;
    self->pong_refreshed_ = false;
    self->start_pong_timer();
  });
}

void Session::start_pong_timer() {
  unsigned gen = ++pong_gen_;
  pong_timer_.expires_after(options_.ping_timeout);
  pong_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->pong_gen_ || self->ended_ || !self->awaiting_pong_) return;
    if (self->held_) return;  // the release restarts the wait
    self->end("ping timeout", false);
  });
}

// ---- upgrade ---------------------------------------------------------------------------------------

void Session::handle_upgrade(std::shared_ptr<WebSocketTransport> ws) {
  if (ended_ || kind_ == Kind::kWebSocket || probe_) {
    ws->close();
    return;
  }
  probe_ = ws;
  probed_ = false;
  unsigned gen = ++upgrade_gen_;
  upgrade_timer_.expires_after(options_.upgrade_timeout);
  upgrade_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->upgrade_gen_) return;
    self->cancel_upgrade();
  });
  std::weak_ptr<Session> weak = shared_from_this();
  std::weak_ptr<WebSocketTransport> weak_ws = ws;
  ws->start({
      [weak, weak_ws](InPacket p) {
        auto self = weak.lock();
        auto w = weak_ws.lock();
        if (self && w) self->on_probe_packet(w, std::move(p));
      },
      [weak, weak_ws](const std::string&) {
        auto self = weak.lock();
        auto w = weak_ws.lock();
        if (self && w && self->probe_ == w) self->cancel_upgrade();
      },
  });
}

void Session::on_probe_packet(const std::shared_ptr<WebSocketTransport>& ws, InPacket p) {
  if (ws != probe_ || ended_) return;
  if (!p.is_binary && p.type == PacketType::kPing && p.text == "probe") {
    ws->send(OutPacket::control(PacketType::kPong, "probe"));
    probed_ = true;
    noop_tick();
  } else if (!p.is_binary && p.type == PacketType::kUpgrade) {
    finish_upgrade();
  } else {
    cancel_upgrade();
  }
}

void Session::noop_tick() {
  if (!probe_ || kind_ != Kind::kPolling) return;
  if (polling_.writable() && write_buffer_.empty()) polling_.release(PacketType::kNoop);
  unsigned gen = ++noop_gen_;
  noop_timer_.expires_after(kNoopInterval);
  noop_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->noop_gen_) return;
    self->noop_tick();
  });
}

void Session::finish_upgrade() {
  ++upgrade_gen_;
  ++noop_gen_;
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  polling_.release(PacketType::kNoop);
  kind_ = Kind::kWebSocket;
  ws_ = std::move(probe_);
  probe_.reset();
  probed_ = false;
  ws_->set_handlers(serving_handlers());
  if (held_) ws_->pause_reading();
  std::vector<OutPacket> packets;
  packets.swap(write_buffer_);
  write_buffer_bytes_ = 0;
  ws_->send(std::move(packets));
}

void Session::cancel_upgrade() {
  ++upgrade_gen_;
  ++noop_gen_;
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  probed_ = false;
  if (probe_) {
    auto ws = std::move(probe_);
    probe_.reset();
    ws->clear_handlers();
    ws->close();
  }
}

}  // namespace kivo::sio::engine
