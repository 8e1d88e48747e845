// WebSocket framing (RFC 6455) as a server reads and writes it, apart from any socket: the reader takes the
// client's bytes and yields whole messages and control frames; the writer makes unmasked frame headers.
//
// The reader hands out where the next received bytes should go: while the body of a large frame is
// outstanding that is the message itself, so a binary message reaches its buffer without an intermediate
// copy, and is unmasked a read at a time while the bytes are still in cache. The buffer grows as the
// bytes arrive, never from what a header announces, and its growth is taken from the shared incoming
// budget (ByteBudget): a message that the budget cannot cover, or whose size would pass the limit, is
// refused (1009). A binary message is a ByteBuffer, which grows without moving what has arrived, so a
// large one costs no copy on the thread that reads it. A protocol violation gets 1002 (unmasked or
// reserved bits, bad opcodes, bad continuation, oversized control frames), invalid UTF-8 in a text
// message 1007. After an error or a close frame the reader ignores all further input. One thread at a
// time.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_budget.h"
#include "platform/byte_buffer.h"

namespace kivo::sio::engine {

class FrameReader {
 public:
  struct Event {
    enum Kind { kText, kBinary, kPing, kPong, kClose, kError } kind;
    ByteBuffer data;               // binary message or control payload
    std::uint16_t error_code = 0;  // for kError: the close code to answer with
    std::string text;              // text message (valid UTF-8)
  };

  // `budget` may be null (no shared limit).
  explicit FrameReader(std::uint64_t max_message, std::shared_ptr<ByteBudget> budget = nullptr);

  // The buffer the next received bytes go into (never empty).
  boost::asio::mutable_buffer prepare();
  // `n` bytes arrived in the buffer of the last `prepare`; appends what they complete to `events`.
  void commit(std::size_t n, std::vector<Event>& events);

  // A read done on another thread, straight into the message: room for up to `step` bytes of a frame
  // body of which at least `min_remaining` bytes are still to come, with nothing else buffered (nullopt
  // otherwise, or when the budget refuses the room: prepare() then reports that). Until commit_bulk the
  // reader must not be used; `unmask` may run on the thread that filled the room.
  struct BulkStep {
    std::uint8_t* data;
    std::size_t size;
    std::array<std::uint8_t, 4> mask;
    std::size_t offset;                                  // of data in its frame's payload
    void unmask(std::size_t from, std::size_t n) const;  // the `n` bytes at data + from
  };
  // True when a frame body of at least `min_remaining` bytes is still to come and nothing is buffered.
  bool bulk_ahead(std::size_t min_remaining) const {
    return !stopped_ && frame_remaining_ >= min_remaining && begin_ == end_;
  }
  std::optional<BulkStep> prepare_bulk(std::size_t min_remaining, std::size_t step);
  // `n` bytes arrived in the room of the last prepare_bulk and were unmasked there.
  void commit_bulk(std::size_t n, std::vector<Event>& events);

  // True once an error or a close frame was read; later input is ignored.
  bool stopped() const { return stopped_; }
  // Ignores all further input and lets go of the message being read.
  void stop();
  // True while a message or a frame header has begun and not yet ended.
  bool partial() const { return !stopped_ && (in_message_ || frame_remaining_ > 0 || begin_ != end_); }

 private:
  void parse(std::vector<Event>& events);
  void commit_direct(std::size_t n, bool unmasked, std::vector<Event>& events);
  void frame_complete(std::vector<Event>& events);
  void error(std::uint16_t code, std::vector<Event>& events);
  // Makes room in message_ for `extra` more bytes; false when the budget refuses the growth.
  bool reserve_more(std::size_t extra);

  const std::uint64_t max_message_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool direct_ = false;  // the last prepare() pointed into message_, at direct_at_
  std::size_t direct_at_ = 0;
  bool budget_refused_ = false;  // the last prepare() could not grow message_

  bool in_message_ = false;
  bool message_binary_ = false;
  // The message being read: a binary one in message_, a text one in text_ (each in the type its
  // receiver keeps, so neither is copied on the way).
  ByteBuffer message_;
  std::string text_;
  template <typename F>
  decltype(auto) with_message(F&& f) {
    return message_binary_ ? f(message_) : f(text_);
  }
  ByteBudget::Lease lease_;          // the message's capacity
  std::size_t frame_start_ = 0;      // where the current frame's payload starts in the message
  std::size_t frame_remaining_ = 0;  // payload bytes of the current frame still to come
  bool frame_fin_ = false;
  std::array<std::uint8_t, 4> mask_{};
  bool stopped_ = false;
};

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

constexpr std::size_t kMaxFrameHeader = 10;

// Writes the header of a final, unmasked frame with a payload of `size` bytes; returns its length.
std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t size);

// A whole control frame (close, ping or pong) with `payload` (at most 125 bytes).
std::vector<std::uint8_t> control_frame(Opcode opcode, std::span<const std::uint8_t> payload);

}  // namespace kivo::sio::engine
