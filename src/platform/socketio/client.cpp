#include "platform/socketio/client.h"

#include <boost/asio/post.hpp>

#include "platform/log.h"

namespace kivo::sio {

Client::Client(std::shared_ptr<engine::Connection> connection, NamespaceLookup lookup, const Limits& limits)
    : connection_(std::move(connection)),
      lookup_(std::move(lookup)),
      limits_(limits),
      connect_timer_(connection_->strand()),
      attachments_timer_(connection_->strand()),
      attachments_lease_(limits.incoming_budget),
      inbox_lease_(limits.incoming_budget) {}

void Client::start() {
  connect_timer_.expires_after(limits_.connect_timeout);
  connect_timer_.async_wait([weak = std::weak_ptr<Client>(shared_from_this())](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->joined_ || self->closed_) return;
    self->connection_->close();
  });
}

void Client::on_message(std::string text) {
  if (closed_) return;
  if (parsing_) {
    inbox_bytes_ += text.size();
    if (!inbox_lease_.grow_to(inbox_bytes_))
      return fail("messages waiting their turn pass the memory budget");
    inbox_.emplace_back(std::move(text));
    return;
  }
  if (text.size() > kParseElsewhereBytes && limits_.offload) return parse_elsewhere(std::move(text));
  handle_text(text);
}

void Client::on_message_view(std::string_view text) {
  if (closed_) return;
  // Kept (waiting its turn) or parsed elsewhere: then it needs a copy of its own.
  if (parsing_ || (text.size() > kParseElsewhereBytes && limits_.offload))
    return on_message(std::string(text));
  handle_text(text);
}

void Client::on_binary(engine::Bytes bytes) {
  if (closed_) return;
  if (parsing_) {
    inbox_bytes_ += bytes.size();
    if (!inbox_lease_.grow_to(inbox_bytes_))
      return fail("messages waiting their turn pass the memory budget");
    inbox_.emplace_back(std::move(bytes));
    return;
  }
  handle_binary(std::move(bytes));
}

void Client::parse_elsewhere(std::string text) {
  parsing_ = true;
  limits_.offload([self = shared_from_this(), text = std::move(text)]() mutable {
    std::optional<Decoder::ParsedText> parsed;
    std::string error;
    try {
      // The values are charged to the incoming budget while they are built: a message of many tiny
      // values makes many times its size in values.
      ByteBudget::Lease lease(self->limits_.incoming_budget);
      ParseCharge charge{[&lease](std::uint64_t bytes) { return lease.grow_to(bytes); }};
      parsed = Decoder::parse_text(text, &charge);
    } catch (const DecodeError& e) {
      error = e.what();
    } catch (const std::bad_alloc&) {
      error = "out of memory parsing a message";
    }
    text = {};
    auto strand = self->connection_->strand();
    boost::asio::post(strand, [self = std::move(self), parsed = std::move(parsed), error]() mutable {
      self->parsed(std::move(parsed), error);
    });
  });
}

void Client::parsed(std::optional<Decoder::ParsedText> parsed, const std::string& error) {
  parsing_ = false;
  if (closed_) return;
  if (!parsed) return fail(error);
  std::optional<Packet> packet;
  try {
    packet = decoder_.accept(std::move(*parsed));
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
  if (packet) on_packet(std::move(*packet));
  watch_attachments();
  drain();
}

void Client::drain() {
  while (!parsing_ && !closed_ && !inbox_.empty()) {
    auto item = std::move(inbox_.front());
    inbox_.pop_front();
    if (auto* text = std::get_if<std::string>(&item)) {
      inbox_bytes_ -= text->size();
      if (text->size() > kParseElsewhereBytes && limits_.offload) {
        parse_elsewhere(std::move(*text));
      } else {
        handle_text(*text);
      }
    } else {
      auto& bytes = std::get<engine::Bytes>(item);
      inbox_bytes_ -= bytes.size();
      handle_binary(std::move(bytes));
    }
  }
  if (inbox_.empty()) inbox_lease_.reset();
}

void Client::handle_text(std::string_view text) {
  std::optional<Packet> packet;
  try {
    packet = decoder_.add_text(text);
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
  if (packet) on_packet(std::move(*packet));
  watch_attachments();
}

void Client::handle_binary(engine::Bytes bytes) {
  if (decoder_.awaiting_attachments() &&
      !attachments_lease_.grow_to(attachments_lease_.held() + bytes.size())) {
    return fail("the attachments of a binary event pass the memory budget for messages in flight");
  }
  std::optional<Packet> packet;
  try {
    packet = decoder_.add_binary(std::move(bytes));
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
  if (packet) on_packet(std::move(*packet));
  watch_attachments();
}

void Client::watch_attachments() {
  if (closed_ || !decoder_.awaiting_attachments()) {
    attachments_lease_.reset();  // the event has them all, or was dropped
    attachments_timer_.cancel();
    return;
  }
  // Each arrival restarts the wait: what is slow only has to keep moving.
  attachments_timer_.expires_after(limits_.partial_timeout);
  attachments_timer_.async_wait(
      [weak = std::weak_ptr<Client>(shared_from_this())](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_ || !self->decoder_.awaiting_attachments()) return;
        // Not read because this connection's events are waiting for their handlers: not the client's delay.
        if (self->connection_->reading_held()) return self->watch_attachments();
        self->fail("the attachments of a binary event stopped arriving");
      });
}

void Client::on_packet(Packet packet) {
  auto it = sockets_.find(packet.nsp);
  if (it == sockets_.end()) {
    if (packet.type != PacketType::kConnect) return fail("packet for a namespace that was not joined");
    auto nsp = lookup_(packet.nsp);
    if (!nsp) {
      Json error = Json::object();
      error["message"] = "Invalid namespace";
      auto encoded = encode(Packet{PacketType::kConnectError, packet.nsp, std::nullopt, std::move(error)});
      connection_->send_text(encoded.text);
      return;
    }
    Json auth = packet.data ? std::move(*packet.data) : Json::object();
    auto socket = nsp->add(connection_, std::move(auth));
    sockets_.emplace(packet.nsp, Membership{nsp, socket});
    joined_ = true;
    connect_timer_.cancel();
    return;
  }
  switch (packet.type) {
    case PacketType::kEvent:
      it->second.nsp->event(it->second.socket, std::move(packet));
      break;
    case PacketType::kAck:
      break;  // the server asks for no acknowledgements
    case PacketType::kDisconnect: {
      Membership m = std::move(it->second);
      sockets_.erase(it);
      m.nsp->remove(m.socket);
      break;
    }
    default:
      fail("unexpected packet for a joined namespace");
  }
}

void Client::fail(const std::string& why) {
  log::error("[socket.io] closing connection " + connection_->id() + ": " + log::client_value(why));
  closed_ = true;
  connection_->close();
}

void Client::on_close(const std::string&) {
  closed_ = true;
  connect_timer_.cancel();
  attachments_timer_.cancel();
  attachments_lease_.reset();
  inbox_.clear();
  inbox_lease_.reset();
  auto sockets = std::move(sockets_);
  sockets_.clear();
  for (auto& [name, m] : sockets) m.nsp->remove(m.socket);
}

}  // namespace kivo::sio
