#include "platform/byte_budget.h"

#include <algorithm>

namespace kivo {

namespace {
constexpr std::size_t kFloor = 64 * 1024;
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool ByteBudget::Lease::grow_to(std::uint64_t total) {
  if (total <= held_) return true;
  if (!budget_) {
    held_ = total;
    return true;
  }
  const std::uint64_t extra = total - held_;
  auto& in_use = budget_->in_use_;
  std::uint64_t now = in_use.load(std::memory_order_relaxed);
  for (;;) {
    if (total > kSmallBuffer && now + extra > budget_->limit_) return false;
    if (in_use.compare_exchange_weak(now, now + extra, std::memory_order_relaxed)) break;
  }
  held_ = total;
  return true;
}

void ByteBudget::Lease::shrink_to(std::uint64_t total) {
  if (total >= held_) return;
  if (budget_) budget_->in_use_.fetch_sub(held_ - total, std::memory_order_relaxed);
  held_ = total;
}

void ByteBudget::Lease::reset() {
  if (budget_ && held_ > 0) budget_->in_use_.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

std::size_t grown_capacity(std::size_t needed, std::size_t current_capacity, std::uint64_t total) {
  if (total < needed) return std::max({needed, 2 * current_capacity, kFloor});
  const std::uint64_t low = std::max<std::uint64_t>(needed, kFloor);
  std::uint64_t c = total;
  while ((c + 1) / 2 >= low) c = (c + 1) / 2;
  return static_cast<std::size_t>(c);
}

}  // namespace kivo
