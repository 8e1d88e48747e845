// A namespace: its event handlers, its connected sockets and their rooms; runs connect and disconnect
// handlers on the worker pool and each event handler where it was registered to run (inline or on the
// worker pool, within the socket's bound), checks payload counts, and sends acknowledgements.
//
// Threads: the Namespace interface from any thread (handlers are registered during start-up but may be
// added later); `add`, `remove` and `event` from Engine.IO session strands. Inline handlers run on the
// thread that calls `event`; the others on the pool.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/socketio/adapter.h"
#include "platform/socketio/parser.h"
#include "platform/socketio/server.h"
#include "platform/socketio/socket.h"

namespace kivo::sio {

class NamespaceImpl : public Namespace, public std::enable_shared_from_this<NamespaceImpl> {
 public:
  // `budget`: what working_memory() takes from; null for none.
  NamespaceImpl(std::string name, WorkerPool& pool, std::size_t max_events_on_workers = kMaxEventsOnWorkers,
                EventBacklog backlog = {}, std::shared_ptr<ByteBudget> budget = nullptr)
      : name_(std::move(name)),
        pool_(pool),
        max_events_on_workers_(max_events_on_workers),
        backlog_(backlog),
        budget_(std::move(budget)) {}

  const std::string& name() const { return name_; }

  void on_connect(ConnectHandler handler) override;
  void on_disconnect(DisconnectHandler handler) override;
  void on(const std::string& event, std::size_t min_args, std::size_t max_args, EventHandler handler,
          Runs runs = Runs::kOnWorker) override;
  void emit_to(const std::string& sid, const std::string& event, std::vector<Json> args) override;
  void emit_to_room(const std::string& room, const std::string& event, std::vector<Json> args) override;
  void join(const std::string& sid, const std::string& room) override;
  void leave(const std::string& sid, const std::string& room) override;
  bool from_this_user(const std::string& sid) override;
  ByteBudget::Lease working_memory() override { return ByteBudget::Lease(budget_); }

  // A CONNECT was accepted: registers a new socket, sends the CONNECT answer, runs the connect handler.
  std::shared_ptr<Socket> add(const std::shared_ptr<engine::Connection>& connection, Json auth);
  // The socket's connection (or its membership of this namespace) ended.
  void remove(const std::shared_ptr<Socket>& socket);
  // An EVENT packet from `socket`.
  void event(const std::shared_ptr<Socket>& socket, Packet packet);

 private:
  struct EventEntry {
    std::size_t min_args;
    std::size_t max_args;
    EventHandler handler;
    Runs runs;
  };
  using Entry = std::shared_ptr<const EventEntry>;

  void dispatch(const std::shared_ptr<Socket>& socket, Packet packet);
  // The handler of the packet's event, or null (with a line on standard error) when it has none.
  Entry find_handler(const std::shared_ptr<Socket>& socket, const Packet& packet);
  void run_event(const std::shared_ptr<Socket>& socket, const EventEntry& entry, Packet packet);
  // An event of `socket` has been handled; runs the disconnect handler on the pool when it is due.
  void event_finished(const std::shared_ptr<Socket>& socket);
  void run_disconnect(const std::shared_ptr<Socket>& socket);

  const std::string name_;
  WorkerPool& pool_;
  const std::size_t max_events_on_workers_;
  const EventBacklog backlog_;
  const std::shared_ptr<ByteBudget> budget_;

  std::mutex handlers_mutex_;
  std::shared_ptr<const ConnectHandler> on_connect_;
  std::shared_ptr<const DisconnectHandler> on_disconnect_;
  std::unordered_map<std::string, std::shared_ptr<const EventEntry>> events_;

  std::mutex mutex_;  // sockets_, closing_ and adapter_
  std::unordered_map<std::string, std::shared_ptr<Socket>> sockets_;
  // Closed sockets whose disconnect handler has not run yet: their late events still see who sent them.
  std::unordered_map<std::string, std::shared_ptr<Socket>> closing_;
  Adapter adapter_;
};

}  // namespace kivo::sio
