// How much memory the messages still arriving from clients may hold together. Every buffer that grows for
// an incoming message (a WebSocket message being read, an HTTP request body) takes its growth from one
// process-wide budget and gives it back when the message is handed on or dropped. A large message whose
// growth the budget cannot cover is refused (the protocol's too-large answer); small buffers are always
// granted, so the budget never stands between a client and an ordinary request.
//
// Also the growth rule those buffers share: capacity follows the bytes that have arrived, never what a
// header announces.
//
// Thread-safe; `Lease` belongs to one buffer and one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivo {

class ByteBudget {
 public:
  // A buffer of at most this many bytes is never refused.
  static constexpr std::uint64_t kSmallBuffer = 1 << 20;

  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  // What one buffer holds of the budget; gives it back when reset or destroyed.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), held_(other.held_) { other.held_ = 0; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    // Grows the lease to `total` bytes (a buffer's new capacity). False when the budget cannot cover it
    // and `total` is over kSmallBuffer; the lease is then unchanged.
    bool grow_to(std::uint64_t total);
    // Gives back what the lease holds beyond `total` bytes.
    void shrink_to(std::uint64_t total);
    // Gives everything back.
    void reset();
    std::uint64_t held() const { return held_; }

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t held_ = 0;
  };

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> in_use_{0};
};

// The capacity to give a buffer that must now hold `needed` bytes of a message expected to be `total`
// bytes long (0 when not known): the expected total halved until it is within twice `needed`, so the
// buffer commits at most about twice what has arrived, ends at exactly the total, and on the way copies
// at most half of it. Without a known total it doubles. Never less than `needed`.
std::size_t grown_capacity(std::size_t needed, std::size_t current_capacity, std::uint64_t total);

}  // namespace kivo
