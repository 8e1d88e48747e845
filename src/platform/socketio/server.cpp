#include "platform/socketio/server.h"

#include <map>
#include <mutex>

#include "platform/socketio/client.h"
#include "platform/socketio/engine_server.h"
#include "platform/socketio/namespace_impl.h"

namespace kivo::sio {

namespace {

// Stands in when a connection outlives the server object: ends it.
class ClosingListener : public engine::Listener {
 public:
  void on_message(std::string) override {}
  void on_binary(engine::Bytes) override {}
  void on_close(const std::string&) override {}
};

Options with_budget(Options o) {
  if (!o.incoming_budget) o.incoming_budget = std::make_shared<ByteBudget>(2 * o.max_payload);
  return o;
}

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(WorkerPool& pool, Options options) : pool_(pool), options_(with_budget(std::move(options))) {}

  void start(boost::asio::io_context& io) {
    engine::Options eo;
    eo.ping_interval = options_.ping_interval;
    eo.ping_timeout = options_.ping_timeout;
    eo.max_payload = options_.max_payload;
    eo.incoming_budget = options_.incoming_budget;
    eo.partial_timeout = options_.partial_timeout;
    eo.backlog_limit = options_.backlog_limit;
    eo.offload = [pool = &pool_](std::function<void()> task) { pool->post(std::move(task)); };
    std::weak_ptr<ServerImpl> weak = shared_from_this();
    engine_ = engine::Server::create(
        io, eo, [weak](std::shared_ptr<engine::Connection> connection) -> std::shared_ptr<engine::Listener> {
          auto self = weak.lock();
          if (!self) {
            connection->close();
            return std::make_shared<ClosingListener>();
          }
          Client::Limits limits{
              self->options_.connect_timeout, self->options_.partial_timeout, self->options_.incoming_budget,
              [pool = &self->pool_](std::function<void()> task) { pool->post(std::move(task)); }};
          auto client = std::make_shared<Client>(
              connection, [weak](const std::string& name) { return lookup(weak, name); }, limits);
          client->start();
          return client;
        });
  }

  Namespace& of(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto& slot = namespaces_[name];
    if (!slot)
      slot = std::make_shared<NamespaceImpl>(name, pool_, kMaxEventsOnWorkers, EventBacklog{},
                                             options_.incoming_budget);
    return *slot;
  }

  void handle_http(http::Request request, std::function<void(http::Response)> reply) override {
    engine_->handle_http(std::move(request), std::move(reply));
  }

  void handle_websocket(boost::beast::tcp_stream stream, http::BeastRequest request,
                        std::shared_ptr<void> slot, std::shared_ptr<const ConnectionPeer> peer) override {
    engine_->handle_websocket(std::move(stream), std::move(request), std::move(slot), std::move(peer));
  }

  void body_failed(std::string_view target) override { engine_->body_failed(target); }

 private:
  static std::shared_ptr<NamespaceImpl> lookup(const std::weak_ptr<ServerImpl>& weak,
                                               const std::string& name) {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::lock_guard lock(self->mutex_);
    auto it = self->namespaces_.find(name);
    return it == self->namespaces_.end() ? nullptr : it->second;
  }

  WorkerPool& pool_;
  const Options options_;
  std::shared_ptr<engine::Server> engine_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<NamespaceImpl>> namespaces_;
};

}  // namespace

std::shared_ptr<Server> Server::create(boost::asio::io_context& io, WorkerPool& pool, Options options) {
  auto server = std::make_shared<ServerImpl>(pool, options);
  server->start(io);
  return server;
}

}  // namespace kivo::sio
