#include "crypto_utils/mac_pipeline.h"

#include "crypto_utils/fernet.h"

namespace kivo::crypto {

MacPipeline::MacPipeline(EVP_MAC_CTX* mac)
    : mac_(mac), slots_(std::make_unique_for_overwrite<unsigned char[]>(kSlots * kSlotBytes)) {
  thread_ = std::thread([this] { run(); });
}

MacPipeline::~MacPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

unsigned char* MacPipeline::acquire() {
  std::unique_lock lock(mutex_);
  // A slot is free once it has been hashed; the one acquired last may still be waiting for its submit.
  freed_.wait(lock, [&] { return acquired_ - hashed_ < kSlots; });
  return slots_.get() + (acquired_++ % kSlots) * kSlotBytes;
}

void MacPipeline::submit(std::size_t offset, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    work_[submitted_ % kSlots] = Work{offset, n};
    ++submitted_;
  }
  queued_.notify_one();
}

void MacPipeline::finish() {
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return hashed_ == submitted_; });
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
}

void MacPipeline::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || hashed_ < submitted_; });
    if (hashed_ == submitted_) return;
    const std::size_t slot = hashed_ % kSlots;
    const Work work = work_[slot];
    const bool failed = failure_ != nullptr;
    lock.unlock();
    // After a failure the rest is only given back, so that the producer never waits for it.
    if (!failed && work.n > 0 &&
        EVP_MAC_update(mac_, slots_.get() + slot * kSlotBytes + work.offset, work.n) != 1) {
      lock.lock();
      failure_ = std::make_exception_ptr(CryptoError("OpenSSL failure: EVP_MAC_update"));
      lock.unlock();
    }
    lock.lock();
    ++hashed_;
    freed_.notify_one();
  }
}

}  // namespace kivo::crypto
