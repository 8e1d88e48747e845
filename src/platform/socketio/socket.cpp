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
    if (closed_) return;
    if (!ready_) {
      waiting_.push_back(std::move(packet));
      return;
    }
    ++running_;
  }
  dispatch(std::move(packet));
}

bool Socket::connect_finished(const std::function<void(Packet)>& dispatch) {
  std::vector<Packet> waiting;
  bool disconnect_now;
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
    waiting.swap(waiting_);
    running_ += waiting.size();
    disconnect_now = take_disconnect();
  }
  for (auto& p : waiting) dispatch(std::move(p));
  return disconnect_now;
}

bool Socket::closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return take_disconnect();
}

bool Socket::event_finished() {
  std::lock_guard lock(mutex_);
  --running_;
  return take_disconnect();
}

bool Socket::take_disconnect() {
  if (!closed_ || !ready_ || running_ > 0 || disconnect_taken_) return false;
  disconnect_taken_ = true;
  return true;
}

}  // namespace kivo::sio
