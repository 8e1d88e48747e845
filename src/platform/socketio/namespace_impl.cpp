#include "platform/socketio/namespace_impl.h"

#include <exception>

#include "platform/log.h"
#include "platform/socketio/random_id.h"

namespace kivo::sio {

namespace {

// An event name as a log line shows it: quoted, escaped and cut, since a client chose it.
std::string printable(const std::string& s) {
  return log::client_value(Json(s).dump(-1, ' ', true, Json::error_handler_t::replace));
}

// An event's name as handlers are registered under it: a text as it is, a number in its JSON form.
std::string event_name(const Json& name) { return name.is_string() ? name.get<std::string>() : name.dump(); }

}  // namespace

void NamespaceImpl::on_connect(ConnectHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  on_connect_ = std::make_shared<const ConnectHandler>(std::move(handler));
}

void NamespaceImpl::on_disconnect(DisconnectHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  on_disconnect_ = std::make_shared<const DisconnectHandler>(std::move(handler));
}

void NamespaceImpl::on(const std::string& event, std::size_t min_args, std::size_t max_args,
                       EventHandler handler, Runs runs) {
  std::lock_guard lock(handlers_mutex_);
  events_[event] =
      std::make_shared<const EventEntry>(EventEntry{min_args, max_args, std::move(handler), runs});
}

void NamespaceImpl::emit_to(const std::string& sid, const std::string& event, std::vector<Json> args) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(sid);
    if (it == sockets_.end()) return;
    socket = it->second;
  }
  socket->send(encode_event(name_, event, std::move(args)));
}

void NamespaceImpl::emit_to_room(const std::string& room, const std::string& event, std::vector<Json> args) {
  Adapter::Members members;
  {
    std::lock_guard lock(mutex_);
    members = adapter_.members(room);
  }
  if (!members) return;
  // Encoded once; every member's queue shares the same text and attachments.
  EncodedPacket packet = encode_event(name_, event, std::move(args));
  for (const auto& s : *members) s->send(packet);
}

void NamespaceImpl::join(const std::string& sid, const std::string& room) {
  std::lock_guard lock(mutex_);
  // A socket that has already closed must not come back into a room.
  auto it = sockets_.find(sid);
  if (it != sockets_.end()) adapter_.join(it->second, room);
}

void NamespaceImpl::leave(const std::string& sid, const std::string& room) {
  std::lock_guard lock(mutex_);
  adapter_.leave(sid, room);
}

bool NamespaceImpl::from_this_user(const std::string& sid) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(sid);
    if (it != sockets_.end()) {
      socket = it->second;
    } else if (auto closing = closing_.find(sid); closing != closing_.end()) {
      socket = closing->second;
    } else {
      return false;
    }
  }
  return socket->from_this_user();
}

std::shared_ptr<Socket> NamespaceImpl::add(const std::shared_ptr<engine::Connection>& connection, Json auth) {
  auto socket = std::make_shared<Socket>(random_id(), name_, connection, max_events_on_workers_, backlog_);
  {
    std::lock_guard lock(mutex_);
    sockets_.emplace(socket->sid(), socket);
  }
  Json answer = Json::object();
  answer["sid"] = socket->sid();
  socket->send(encode(Packet{PacketType::kConnect, name_, std::nullopt, std::move(answer)}));

  std::shared_ptr<const ConnectHandler> handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = on_connect_;
  }
  pool_.post([self = shared_from_this(), socket, handler, auth = std::move(auth)] {
    if (handler && *handler) {
      try {
        (*handler)(socket->sid(), auth);
      } catch (const std::exception& e) {
        log::error("[socket.io] connect handler of " + self->name_ +
                   " failed: " + log::client_value(e.what()));
      } catch (...) {
        log::error("[socket.io] connect handler of " + self->name_ + " failed");
      }
    }
    for (auto batch = socket->connect_finished(); !batch.empty(); batch = socket->connect_finished())
      for (auto& p : batch) self->dispatch(socket, std::move(p));
    if (socket->disconnect_due()) self->run_disconnect(socket);
  });
  return socket;
}

void NamespaceImpl::remove(const std::shared_ptr<Socket>& socket) {
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(socket->sid());
    if (it == sockets_.end() || it->second != socket) return;
    sockets_.erase(it);
    adapter_.leave_all(socket->sid());
    closing_.emplace(socket->sid(), socket);  // until its disconnect handler has run
  }
  if (socket->closed()) {
    pool_.post([self = shared_from_this(), socket] { self->run_disconnect(socket); });
  }
}

void NamespaceImpl::event(const std::shared_ptr<Socket>& socket, Packet packet) {
  if (socket->admit(packet)) dispatch(socket, std::move(packet));
}

void NamespaceImpl::dispatch(const std::shared_ptr<Socket>& socket, Packet packet) {
  Entry entry = find_handler(socket, packet);
  if (!entry) return event_finished(socket);
  if (entry->runs == Runs::kInline && packet.size <= kInlineEventBytes) {
    run_event(socket, *entry, std::move(packet));
    return event_finished(socket);
  }
  const std::size_t bytes = packet.size;
  Socket::Task task = [self = shared_from_this(), socket, entry = std::move(entry),
                       packet = std::move(packet)]() mutable {
    // Runs on every way out of the event, so a failure can never hold the socket's queue or its
    // disconnect handler back.
    struct Finish {
      NamespaceImpl& ns;
      const std::shared_ptr<Socket>& socket;
      ~Finish() {
        // The socket's next queued event goes to the back of the pool's queue, behind others' work.
        if (auto next = socket->worker_finished()) ns.pool_.post(std::move(*next));
        if (socket->event_finished()) ns.run_disconnect(socket);
      }
    } finish{*self, socket};
    self->run_event(socket, *entry, std::move(packet));
  };
  if (socket->to_workers(task, bytes)) pool_.post(std::move(task));
}

void NamespaceImpl::event_finished(const std::shared_ptr<Socket>& socket) {
  if (socket->event_finished()) {
    pool_.post([self = shared_from_this(), socket] { self->run_disconnect(socket); });
  }
}

NamespaceImpl::Entry NamespaceImpl::find_handler(const std::shared_ptr<Socket>& socket,
                                                 const Packet& packet) {
  const Json& name = packet.data->front();
  const std::string dumped = name.is_string() ? std::string() : event_name(name);
  const std::string& event = name.is_string() ? name.get_ref<const std::string&>() : dumped;
  Entry entry;
  {
    std::lock_guard lock(handlers_mutex_);
    auto it = events_.find(event);
    if (it != events_.end()) entry = it->second;
  }
  if (!entry) {
    log::error("[socket.io] unhandled event " + printable(event) + " from " + socket->sid() + " on " + name_);
    return nullptr;
  }
  const std::size_t count = packet.data->size() - 1;
  if (count < entry->min_args || count > entry->max_args) {
    log::error("[socket.io] event " + printable(event) + " from " + socket->sid() + " with " +
               std::to_string(count) + " payload values not handled (takes " +
               std::to_string(entry->min_args) + " to " + std::to_string(entry->max_args) + ")");
    return nullptr;
  }
  return entry;
}

void NamespaceImpl::run_event(const std::shared_ptr<Socket>& socket, const EventEntry& entry, Packet packet) {
  // The packet's own list becomes the handler's arguments, without its first item (the event's name).
  auto& items = packet.data->get_ref<Json::array_t&>();
  Json name = std::move(items.front());
  items.erase(items.begin());
  std::optional<Ack> ack;
  try {
    ack = entry.handler(socket->sid(), std::move(items));
  } catch (const std::exception& e) {
    log::error("[socket.io] handler of " + printable(event_name(name)) +
               " failed: " + log::client_value(e.what()));
    return;
  } catch (...) {
    log::error("[socket.io] handler of " + printable(event_name(name)) + " failed");
    return;
  }
  if (!packet.id || !ack->sends_packet()) return;
  Json values = Json::array();
  for (auto& v : ack->args()) values.push_back(std::move(v));
  socket->send(encode(Packet{PacketType::kAck, name_, packet.id, std::move(values)}));
}

void NamespaceImpl::run_disconnect(const std::shared_ptr<Socket>& socket) {
  std::shared_ptr<const DisconnectHandler> handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = on_disconnect_;
  }
  if (handler && *handler) {
    try {
      (*handler)(socket->sid());
    } catch (const std::exception& e) {
      log::error("[socket.io] disconnect handler of " + name_ + " failed: " + log::client_value(e.what()));
    } catch (...) {
      log::error("[socket.io] disconnect handler of " + name_ + " failed");
    }
  }
  std::lock_guard lock(mutex_);
  if (auto it = closing_.find(socket->sid()); it != closing_.end() && it->second == socket)
    closing_.erase(it);
}

}  // namespace kivo::sio
