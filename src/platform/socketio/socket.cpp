#include "platform/socketio/socket.h"

namespace kivo::sio {

void Socket::send(const EncodedPacket& packet) const {
  std::vector<engine::OutPacket> out;
  out.reserve(1 + packet.attachments.size());
  out.push_back(engine::OutPacket::message(packet.text));
  for (const auto& a : packet.attachments) out.push_back(engine::OutPacket::message(a));
  connection_->send(std::move(out));
}

bool Socket::admit(Packet& packet) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (!ready_) {
    waiting_.push_back(std::move(packet));
    return false;
  }
  ++running_;
  return true;
}

std::vector<Packet> Socket::connect_finished() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  std::vector<Packet> waiting;
  waiting.swap(waiting_);
  running_ += waiting.size();
  return waiting;
}

bool Socket::disconnect_due() {
  std::lock_guard lock(mutex_);
  return take_disconnect();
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

bool Socket::to_workers(Task& task) {
  std::lock_guard lock(mutex_);
  if (on_workers_ < max_on_workers_) {
    ++on_workers_;
    return true;
  }
  worker_queue_.push_back(std::move(task));
  return false;
}

std::optional<Socket::Task> Socket::worker_finished() {
  std::lock_guard lock(mutex_);
  if (worker_queue_.empty()) {
    --on_workers_;
    return std::nullopt;
  }
  Task next = std::move(worker_queue_.front());
  worker_queue_.pop_front();
  return next;  // takes the finished event's place
}

bool Socket::take_disconnect() {
  if (!closed_ || !ready_ || running_ > 0 || disconnect_taken_) return false;
  disconnect_taken_ = true;
  return true;
}

}  // namespace kivo::sio
