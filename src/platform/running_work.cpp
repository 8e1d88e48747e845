#include "platform/running_work.h"

namespace kivo {

RunningWork::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->finished();
}

RunningWork::Ticket& RunningWork::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->finished();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

std::optional<RunningWork::Ticket> RunningWork::begin() {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  ++running_;
  return std::optional<Ticket>(std::in_place, this);
}

void RunningWork::finished() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

std::size_t RunningWork::stop_and_wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  return running_;
}

std::size_t RunningWork::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace kivo
