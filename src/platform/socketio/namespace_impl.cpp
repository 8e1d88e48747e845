#include "platform/socketio/namespace_impl.h"

#include <exception>

#include "platform/log.h"
#include "platform/socketio/random_id.h"

namespace kivo::sio {

namespace {

// Event names come from clients: written as JSON strings so they cannot break the log line.
// An event name as a log line shows it: quoted, escaped and cut, since a client chose it.
std::string printable(const std::string& s) {
  return log::client_value(Json(s).dump(-1, ' ', true, Json::error_handler_t::replace));
}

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
                       EventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  events_[event] = std::make_shared<const EventEntry>(EventEntry{min_args, max_args, std::move(handler)});
}

Json NamespaceImpl::event_data(const std::string& event, std::vector<Json> args) const {
  Json data = Json::array();
  data.get_ref<Json::array_t&>().reserve(args.size() + 1);
  data.push_back(event);
  for (auto& a : args) data.push_back(std::move(a));
  return data;
}

void NamespaceImpl::emit_to(const std::string& sid, const std::string& event, std::vector<Json> args) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(sid);
    if (it == sockets_.end()) return;
    socket = it->second;
  }
  socket->send(encode(Packet{PacketType::kEvent, name_, std::nullopt, event_data(event, std::move(args))}));
}

void NamespaceImpl::emit_to_room(const std::string& room, const std::string& event, std::vector<Json> args) {
  std::vector<std::shared_ptr<Socket>> members;
  {
    std::lock_guard lock(mutex_);
    for (const auto& sid : adapter_.members(room)) {
      auto it = sockets_.find(sid);
      if (it != sockets_.end()) members.push_back(it->second);
    }
  }
  if (members.empty()) return;
  // Encoded once; every member's queue shares the same text and attachments.
  EncodedPacket packet =
      encode(Packet{PacketType::kEvent, name_, std::nullopt, event_data(event, std::move(args))});
  for (const auto& s : members) s->send(packet);
}

void NamespaceImpl::join(const std::string& sid, const std::string& room) {
  std::lock_guard lock(mutex_);
  // A socket that has already closed must not come back into a room.
  if (sockets_.count(sid)) adapter_.join(sid, room);
}

void NamespaceImpl::leave(const std::string& sid, const std::string& room) {
  std::lock_guard lock(mutex_);
  adapter_.leave(sid, room);
}

std::shared_ptr<Socket> NamespaceImpl::add(const std::shared_ptr<engine::Connection>& connection, Json auth) {
  auto socket = std::make_shared<Socket>(random_id(), name_, connection);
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
    bool closed = socket->connect_finished([&](Packet p) { self->dispatch(socket, std::move(p)); });
    if (closed) self->run_disconnect(socket);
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
  }
  if (socket->closed()) {
    pool_.post([self = shared_from_this(), socket] { self->run_disconnect(socket); });
  }
}

void NamespaceImpl::event(const std::shared_ptr<Socket>& socket, Packet packet) {
  socket->deliver(std::move(packet), [&](Packet p) { dispatch(socket, std::move(p)); });
}

void NamespaceImpl::dispatch(const std::shared_ptr<Socket>& socket, Packet packet) {
  pool_.post([self = shared_from_this(), socket, packet = std::move(packet)]() mutable {
    // Runs on every way out of the event, so a failure can never hold the disconnect handler back.
    struct Finish {
      NamespaceImpl& ns;
      const std::shared_ptr<Socket>& socket;
      ~Finish() {
        if (socket->event_finished()) ns.run_disconnect(socket);
      }
    } finish{*self, socket};
    self->run_event(socket, std::move(packet));
  });
}

void NamespaceImpl::run_event(const std::shared_ptr<Socket>& socket, Packet packet) {
  auto& items = packet.data->get_ref<Json::array_t&>();
  std::string event = items.front().is_string() ? items.front().get<std::string>() : items.front().dump();
  std::shared_ptr<const EventEntry> entry;
  {
    std::lock_guard lock(handlers_mutex_);
    auto it = events_.find(event);
    if (it != events_.end()) entry = it->second;
  }
  if (!entry) {
    log::error("[socket.io] unhandled event " + printable(event) + " from " + socket->sid() + " on " + name_);
    return;
  }
  std::vector<Json> args;
  args.reserve(items.size() - 1);
  for (std::size_t i = 1; i < items.size(); ++i) args.push_back(std::move(items[i]));
  if (args.size() < entry->min_args || args.size() > entry->max_args) {
    log::error("[socket.io] event " + printable(event) + " from " + socket->sid() + " with " +
               std::to_string(args.size()) + " payload values not handled (takes " +
               std::to_string(entry->min_args) + " to " + std::to_string(entry->max_args) + ")");
    return;
  }
  std::optional<Ack> ack;
  try {
    ack = entry->handler(socket->sid(), std::move(args));
  } catch (const std::exception& e) {
    log::error("[socket.io] handler of " + printable(event) + " failed: " + log::client_value(e.what()));
    return;
  } catch (...) {
    log::error("[socket.io] handler of " + printable(event) + " failed");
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
  if (!handler || !*handler) return;
  try {
    (*handler)(socket->sid());
  } catch (const std::exception& e) {
    log::error("[socket.io] disconnect handler of " + name_ + " failed: " + log::client_value(e.what()));
  } catch (...) {
    log::error("[socket.io] disconnect handler of " + name_ + " failed");
  }
}

}  // namespace kivo::sio
