#include "platform/socketio/engine_server.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/http/query.h"
#include "platform/log.h"
#include "platform/socketio/cors.h"
#include "platform/socketio/engine_session.h"
#include "platform/socketio/polling_transport.h"
#include "platform/socketio/random_id.h"
#include "platform/socketio/websocket_transport.h"

namespace kivo::sio::engine {

namespace asio = boost::asio;

namespace {

struct Query {
  std::optional<std::string> eio, transport, sid;
};

void take(Query& q, const std::string& key, std::string value) {
  auto set = [&](std::optional<std::string>& slot) {
    if (!slot) slot = std::move(value);
  };
  if (key == "EIO") set(q.eio);
  if (key == "transport") set(q.transport);
  if (key == "sid") set(q.sid);
}

Query query_of(const http::Request& request) {
  Query q;
  for (const auto& [k, v] : request.query) take(q, k, v);
  return q;
}

Query query_of(std::string_view target) {
  Query q;
  auto pos = target.find('?');
  if (pos == std::string_view::npos) return q;
  for (auto& [k, v] : http::parse_query(target.substr(pos + 1))) take(q, k, std::move(v));
  return q;
}

Options with_budget(Options o) {
  if (!o.incoming_budget) o.incoming_budget = std::make_shared<ByteBudget>(2 * o.max_payload);
  return o;
}

std::string error_body(int code) { return PollingTransport::error_response(400, code, {}).body; }

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::io_context& io, Options options, ConnectionHandler on_connection)
      : io_(io), options_(with_budget(std::move(options))), on_connection_(std::move(on_connection)) {}

  void handle_http(http::Request request, std::function<void(http::Response)> reply) override {
    if (request.method == "OPTIONS") {
      reply(preflight_response(request));
      return;
    }
    Query q = query_of(request);
    auto fail = [&](int status, int code) {
      reply(PollingTransport::error_response(status, code, cors_headers(request)));
    };
    if (!q.transport || (*q.transport != "polling" && *q.transport != "websocket"))
      return fail(400, kUnknownTransport);
    if (q.sid) {
      auto session = find(*q.sid);
      if (!session || !session->takes_from(request.peer.get())) return fail(400, kUnknownSid);
      if (q.eio != "4" || *q.transport != "polling") return fail(400, kBadRequest);
      session->receive(std::move(request), std::move(reply));
      return;
    }
    if (request.method != "GET") return fail(400, kBadHandshakeMethod);
    if (*q.transport != "polling") return fail(400, kBadRequest);
    if (q.eio != "4") return fail(400, kUnsupportedProtocolVersion);
    auto session = make_session(request.peer ? request.peer->user() : PeerUser::kUnknown);
    asio::post(session->strand(), [self = shared_from_this(), session, request = std::move(request),
                                   reply = std::move(reply)]() mutable {
      session->open_polling(request, std::move(reply), self->on_connection_);
    });
  }

  void handle_websocket(boost::beast::tcp_stream stream, http::BeastRequest request,
                        std::shared_ptr<void> slot, std::shared_ptr<const ConnectionPeer> peer) override {
    Query q = query_of(std::string_view(request.target().data(), request.target().size()));
    if (!q.transport || (*q.transport != "polling" && *q.transport != "websocket")) {
      return reject_upgrade(std::move(stream), 400, error_body(kUnknownTransport), std::move(slot));
    }
    std::shared_ptr<Session> session;
    if (q.sid) {
      session = find(*q.sid);
      if (!session || !session->takes_from(peer.get()))
        return reject_upgrade(std::move(stream), 400, error_body(kUnknownSid), std::move(slot));
      if (q.eio != "4" || *q.transport != "websocket") {
        return reject_upgrade(std::move(stream), 400, error_body(kBadRequest), std::move(slot));
      }
    } else {
      if (*q.transport != "websocket")
        return reject_upgrade(std::move(stream), 400, error_body(kBadRequest), std::move(slot));
      if (q.eio != "4")
        return reject_upgrade(std::move(stream), 400, error_body(kUnsupportedProtocolVersion),
                              std::move(slot));
    }
    // A connection that opens as a WebSocket keeps the strand it was accepted on, so its socket need not
    // move (Wine cannot take a socket off Asio's completion port, Windows only from 8.1 on).
    const Strand* accepted_on = stream.get_executor().target<Strand>();
    Strand strand = session ? session->strand() : accepted_on ? *accepted_on : asio::make_strand(io_);
    WebSocketTransport::Limits limits{options_.max_payload, options_.incoming_budget,
                                      options_.partial_timeout, options_.backlog_limit};
    auto ws = std::make_shared<WebSocketTransport>(std::move(stream), strand, limits, std::move(slot));
    asio::post(strand, [self = shared_from_this(), ws, session, peer = std::move(peer),
                        request = std::move(request)]() mutable {
      ws->accept(std::move(request), [self, ws, session, peer](bool ok) {
        if (!ok) return;
        if (session) {
          session->handle_upgrade(ws);
        } else {
          auto fresh = self->make_session(peer ? peer->user() : PeerUser::kUnknown, ws->strand());
          fresh->open_websocket(ws, self->on_connection_);
        }
      });
    });
  }

  void body_failed(std::string_view target) override {
    // A polling POST whose body does not arrive whole ends its session now rather than at its ping timeout.
    Query q = query_of(target);
    if (!q.sid) return;
    if (auto session = find(*q.sid)) {
      asio::post(session->strand(), [session] { session->shutdown("transport error"); });
    }
  }

  void close_all() override {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) {
      asio::post(s->strand(), [s] { s->shutdown("server shutting down"); });
    }
  }

  std::size_t session_count() const override {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  std::shared_ptr<Session> make_session(PeerUser opened_by, std::optional<Strand> strand = std::nullopt) {
    std::weak_ptr<ServerImpl> weak = shared_from_this();
    auto session = std::make_shared<Session>(random_id(), strand ? *strand : asio::make_strand(io_), options_,
                                             opened_by, [weak](const std::string& sid) {
                                               if (auto self = weak.lock()) self->forget(sid);
                                             });
    std::lock_guard lock(mutex_);
    sessions_.emplace(session->id(), session);
    return session;
  }

  std::shared_ptr<Session> find(const std::string& sid) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sid);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void forget(const std::string& sid) {
    std::lock_guard lock(mutex_);
    sessions_.erase(sid);
  }

  asio::io_context& io_;
  const Options options_;
  ConnectionHandler on_connection_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<Server> Server::create(asio::io_context& io, Options options,
                                       ConnectionHandler on_connection) {
  return std::make_shared<ServerImpl>(io, options, std::move(on_connection));
}

}  // namespace kivo::sio::engine
