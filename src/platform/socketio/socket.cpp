#include "platform/socketio/socket.h"

namespace kivo::sio {

void Socket::send(const EncodedPacket& packet) const {
  if (packet.attachments.empty()) return connection_->send_text(packet.text);
  std::vector<engine::OutPacket> out;
  out.reserve(1 + packet.attachments.size());
  out.push_back(engine::OutPacket::message(packet.text));
  for (const auto& a : packet.attachments) out.push_back(engine::OutPacket::message(a));
  connection_->send(std::move(out));
}

bool Socket::admit(Packet& packet) {
  int hold = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (ready_) {
      ++running_;
      return true;
    }
    hold = wait_changed(1, static_cast<long long>(packet.size));
    waiting_.push_back(std::move(packet));
  }
  apply(hold);
  return false;
}

std::vector<Packet> Socket::connect_finished() {
  std::vector<Packet> waiting;
  int hold = 0;
  {
    std::lock_guard lock(mutex_);
    // Ready only once nothing waits: an event arriving while an earlier batch is being dispatched joins
    // the next batch instead of overtaking the batch's events.
    if (waiting_.empty()) {
      ready_ = true;
      return waiting;
    }
    waiting.swap(waiting_);
    running_ += waiting.size();
    long long bytes = 0;
    for (const auto& p : waiting) bytes += static_cast<long long>(p.size);
    hold = wait_changed(-static_cast<long>(waiting.size()), -bytes);
  }
  apply(hold);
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

bool Socket::to_workers(Task& task, std::size_t bytes) {
  int hold = 0;
  {
    std::lock_guard lock(mutex_);
    if (on_workers_ < max_on_workers_) {
      ++on_workers_;
      return true;
    }
    worker_queue_.push_back(Queued{std::move(task), bytes});
    hold = wait_changed(1, static_cast<long long>(bytes));
  }
  apply(hold);
  return false;
}

std::optional<Socket::Task> Socket::worker_finished() {
  std::optional<Task> next;
  int hold = 0;
  {
    std::lock_guard lock(mutex_);
    if (worker_queue_.empty()) {
      --on_workers_;
      return std::nullopt;
    }
    Queued queued = std::move(worker_queue_.front());
    worker_queue_.pop_front();
    hold = wait_changed(-1, -static_cast<long long>(queued.bytes));
    next = std::move(queued.task);  // takes the finished event's place
  }
  apply(hold);
  return next;
}

int Socket::wait_changed(long events, long long bytes) {
  waiting_events_ = static_cast<std::size_t>(static_cast<long>(waiting_events_) + events);
  waiting_bytes_ = static_cast<std::size_t>(static_cast<long long>(waiting_bytes_) + bytes);
  if (!holding_ && (waiting_events_ > backlog_.events || waiting_bytes_ > backlog_.bytes)) {
    holding_ = true;
    return 1;
  }
  if (holding_ && waiting_events_ <= backlog_.events / 2 && waiting_bytes_ <= backlog_.bytes / 2) {
    holding_ = false;
    return -1;
  }
  return 0;
}

// The connection counts holds, so a release overtaking the hold it ends (they come from different
// threads) still leaves it reading once both have arrived.
void Socket::apply(int hold) const {
  if (hold > 0) connection_->hold_reading();
  if (hold < 0) connection_->release_reading();
}

bool Socket::take_disconnect() {
  if (!closed_ || !ready_ || running_ > 0 || disconnect_taken_) return false;
  disconnect_taken_ = true;
  return true;
}

}  // namespace kivo::sio
