// An HMAC computed on a thread of its own beside the thread that makes or reads its data, for Fernet
// tokens large enough that the HMAC pass, which cannot be split, would otherwise add its whole time to
// the cipher's. The producing thread fills slots of a small ring (each stays in cache from being filled
// to being hashed) and hands them over in order; the HMAC thread hashes them in that order and gives them
// back. The producer must not touch a slot once it has handed it over, nor the HMAC context until
// finish() has returned.
//
// One producing thread per pipeline. An OpenSSL failure on the HMAC thread is rethrown by finish() as a
// CryptoError.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::crypto {

class MacPipeline {
 public:
  static constexpr std::size_t kSlotBytes = 64 * 1024;

  // Starts the HMAC thread, which updates `mac` (already initialised) with what is handed over.
  explicit MacPipeline(EVP_MAC_CTX* mac);
  // Stops the HMAC thread once it has hashed what is still queued (a token given up half-way).
  ~MacPipeline();
  MacPipeline(const MacPipeline&) = delete;
  MacPipeline& operator=(const MacPipeline&) = delete;

  // A free slot of kSlotBytes, waiting for one if all are queued. Successive calls give different slots.
  unsigned char* acquire();
  // Hands over the slot from the last acquire(), to have its `n` bytes from `offset` hashed.
  void submit(std::size_t offset, std::size_t n);
  // Waits until everything handed over is hashed and stops the HMAC thread; `mac` is then the caller's
  // again. Rethrows what the HMAC thread failed with.
  void finish();

 private:
  static constexpr std::size_t kSlots = 8;
  struct Work {
    std::size_t offset = 0;
    std::size_t n = 0;
  };

  void run();

  EVP_MAC_CTX* const mac_;
  std::unique_ptr<unsigned char[]> slots_;
  Work work_[kSlots];
  std::mutex mutex_;
  std::condition_variable queued_;  // the HMAC thread waits for work or for the end
  std::condition_variable freed_;   // the producer waits for a free slot or for all to be done
  std::size_t acquired_ = 0;        // slots handed out so far (the next is acquired_ % kSlots)
  std::size_t submitted_ = 0;       // under mutex_
  std::size_t hashed_ = 0;          // under mutex_
  bool stopping_ = false;           // under mutex_
  std::exception_ptr failure_;      // under mutex_
  std::thread thread_;
};

}  // namespace kivo::crypto
