#include "platform/socketio/socket.h"

namespace kivo::sio {

void Socket::send(const EncodedPacket& packet) const {
  std::vector<engine::OutPacket> out;
  out.reserve(1 + packet.attachments.size());
  out.push_back(engine::OutPacket::message(packet.text));
  for (const auto& a : packet.attachments) out.push_back(engine::OutPacket::message(a));
  connection_->send(std::move(out));
}

void Socket::deliver(Packet packet, const std::function<void(Packet)>& dispatch) {
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      waiting_.push_back(std::move(packet));
      return;
    }
  }
  dispatch(std::move(packet));
}

bool Socket::connect_finished(const std::function<void(Packet)>& dispatch) {
  std::vector<Packet> waiting;
  bool closed;
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
    waiting.swap(waiting_);
    closed = closed_;
  }
  for (auto& p : waiting) dispatch(std::move(p));
  return closed;
}

bool Socket::closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return ready_;
}

}  // namespace kivo::sio
