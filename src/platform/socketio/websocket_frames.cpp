#include "platform/socketio/websocket_frames.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/unicode.h"

namespace kivo::sio::engine {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A direct read into a message takes at most this much, so that one read (its copy, the page faults of
// fresh memory, the unmasking) keeps its I/O thread only briefly: a relayed event that lands on the
// thread reading a 200 MiB recording waits out at most one such step (with 1 MiB steps the relay's p99
// beside recordings being saved was 3.0 ms against 2.2 ms with these).
constexpr std::size_t kMaxDirectRead = 64 * 1024;

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

// Unmasks `n` payload bytes that start `offset` bytes into their frame's payload.
void unmask(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& frame_mask,
            std::size_t offset) {
  std::array<std::uint8_t, 4> mask;
  for (std::size_t i = 0; i < 4; ++i) mask[i] = frame_mask[(offset + i) & 3];
  std::uint8_t m8[8];
  for (int i = 0; i < 8; ++i) m8[i] = mask[i & 3];
  std::uint64_t w;
  std::memcpy(&w, m8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, data + i, 8);
    x ^= w;
    std::memcpy(data + i, &x, 8);
  }
  for (; i < n; ++i) data[i] ^= mask[i & 3];
}

// Adds `n` bytes to the end of a message for a read to fill; returns where they start.
std::uint8_t* extend_for_read(ByteBuffer& m, std::size_t n) { return m.extend(n); }
std::uint8_t* extend_for_read(std::string& m, std::size_t n) {
  const std::size_t at = m.size();
  m.resize(at + n);
  return reinterpret_cast<std::uint8_t*>(m.data()) + at;
}

}  // namespace

FrameReader::FrameReader(std::uint64_t max_message, std::shared_ptr<ByteBudget> budget)
    : max_message_(max_message), buf_(kBufferSize), lease_(std::move(budget)) {}

bool FrameReader::reserve_more(std::size_t extra) {
  return with_message([&](auto& m) {
    const std::size_t needed = m.size() + extra;
    if (needed <= m.capacity()) return true;
    // The current frame's end is known; that of a fragmented message is not.
    const std::size_t cap = grown_capacity(needed, m.capacity(), m.size() + frame_remaining_);
    if (!lease_.grow_to(cap)) return false;
    m.reserve(cap);
    return true;
  });
}

boost::asio::mutable_buffer FrameReader::prepare() {
  if (frame_remaining_ > 0 && begin_ == end_ && !stopped_) {
    if (with_message([](auto& m) { return m.capacity() == m.size(); })) {
      if (!reserve_more(1)) {
        // Refused: the bytes go to the scratch buffer and commit() reports the refusal.
        direct_ = false;
        budget_refused_ = true;
        return boost::asio::buffer(buf_.data(), buf_.size());
      }
    }
    return with_message([&](auto& m) {
      const std::size_t step = std::min({frame_remaining_, m.capacity() - m.size(), kMaxDirectRead});
      direct_ = true;
      direct_at_ = m.size();
      return boost::asio::buffer(extend_for_read(m, step), step);
    });
  }
  direct_ = false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return boost::asio::buffer(buf_.data() + end_, buf_.size() - end_);
}

void FrameReader::commit(std::size_t n, std::vector<Event>& events) {
  if (stopped_) return;
  if (budget_refused_) {
    budget_refused_ = false;
    return error(kTooBig, events);
  }
  if (direct_) {
    commit_direct(n, false, events);
  } else {
    end_ += std::min(n, buf_.size() - end_);
  }
  parse(events);
}

void FrameReader::commit_direct(std::size_t n, bool unmasked, std::vector<Event>& events) {
  direct_ = false;
  n = with_message([&](auto& m) {
    n = std::min(n, m.size() - direct_at_);
    m.resize(direct_at_ + n);
    if (!unmasked) {
      unmask(reinterpret_cast<std::uint8_t*>(m.data()) + direct_at_, n, mask_, direct_at_ - frame_start_);
    }
    return n;
  });
  frame_remaining_ -= n;
  if (frame_remaining_ == 0) frame_complete(events);
}

std::optional<FrameReader::BulkStep> FrameReader::prepare_bulk(std::size_t min_remaining, std::size_t step) {
  if (!bulk_ahead(min_remaining)) return std::nullopt;
  if (with_message([](auto& m) { return m.capacity() == m.size(); }) && !reserve_more(1)) return std::nullopt;
  return with_message([&](auto& m) {
    const std::size_t size = std::min({frame_remaining_, m.capacity() - m.size(), step});
    direct_ = true;
    direct_at_ = m.size();
    return BulkStep{extend_for_read(m, size), size, mask_, direct_at_ - frame_start_};
  });
}

void FrameReader::BulkStep::unmask(std::size_t from, std::size_t n) const {
  if (from >= size) return;
  engine::unmask(data + from, std::min(n, size - from), mask, offset + from);
}

void FrameReader::commit_bulk(std::size_t n, std::vector<Event>& events) {
  if (stopped_ || !direct_) return;
  commit_direct(n, true, events);
  parse(events);
}

void FrameReader::stop() {
  stopped_ = true;
  message_ = {};
  text_ = {};
  lease_.reset();
}

void FrameReader::error(std::uint16_t code, std::vector<Event>& events) {
  stopped_ = true;
  message_ = {};
  text_ = {};
  lease_.reset();
  events.push_back(Event{Event::kError, {}, code, {}});
}

void FrameReader::parse(std::vector<Event>& events) {
  while (!stopped_ && frame_remaining_ == 0) {
    std::size_t avail = end_ - begin_;
    if (avail < 2) return;
    const std::uint8_t* p = buf_.data() + begin_;
    bool fin = (p[0] & 0x80) != 0;
    auto opcode = static_cast<Opcode>(p[0] & 0x0f);
    bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7f;
    bool control = (p[0] & 0x08) != 0;
    if ((p[0] & 0x70) != 0 || !masked) return error(kProtocolError, events);
    if (control) {
      if (!fin || len > 125 ||
          (opcode != Opcode::kClose && opcode != Opcode::kPing && opcode != Opcode::kPong)) {
        return error(kProtocolError, events);
      }
    } else if (opcode != Opcode::kContinuation && opcode != Opcode::kText && opcode != Opcode::kBinary) {
      return error(kProtocolError, events);
    }
    std::size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
    if (avail < header) return;
    if (len == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return error(kProtocolError, events);
    }
    std::memcpy(mask_.data(), p + header - 4, 4);

    if (control) {
      if (avail < header + len) return;
      Event e{opcode == Opcode::kClose  ? Event::kClose
              : opcode == Opcode::kPing ? Event::kPing
                                        : Event::kPong,
              ByteBuffer(p + header, p + header + len),
              0,
              {}};
      unmask(e.data.data(), e.data.size(), mask_, 0);
      begin_ += header + len;
      bool close = e.kind == Event::kClose;
      events.push_back(std::move(e));
      if (close) {
        stopped_ = true;  // nothing may follow a close frame
        return;
      }
      continue;
    }

    if (opcode == Opcode::kContinuation) {
      if (!in_message_) return error(kProtocolError, events);
    } else {
      if (in_message_) return error(kProtocolError, events);
      in_message_ = true;
      message_binary_ = opcode == Opcode::kBinary;
      with_message([](auto& m) { m.clear(); });
    }
    const std::size_t so_far = with_message([](auto& m) { return m.size(); });
    if (len > max_message_ || so_far > max_message_ - len) return error(kTooBig, events);
    begin_ += header;
    frame_fin_ = fin;
    frame_start_ = so_far;
    frame_remaining_ = static_cast<std::size_t>(len);
    std::size_t have = std::min(frame_remaining_, end_ - begin_);
    if (have > 0) {
      if (!reserve_more(have)) return error(kTooBig, events);
      with_message([&](auto& m) {
        std::uint8_t* at = extend_for_read(m, have);
        std::memcpy(at, buf_.data() + begin_, have);
        unmask(at, have, mask_, 0);
      });
      begin_ += have;
      frame_remaining_ -= have;
    }
    if (frame_remaining_ == 0) frame_complete(events);
  }
}

void FrameReader::frame_complete(std::vector<Event>& events) {
  // Its payload was unmasked as it arrived.
  if (!frame_fin_) return;
  in_message_ = false;
  lease_.reset();  // the message is the receiver's now
  if (message_binary_) {
    events.push_back(Event{Event::kBinary, std::move(message_), 0, {}});
    message_ = {};
    return;
  }
  if (!unicode::is_valid_utf8(text_)) return error(kInvalidPayload, events);
  events.push_back(Event{Event::kText, {}, 0, std::move(text_)});
  text_ = {};
}

std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t size) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size < 65536) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  return 10;
}

std::vector<std::uint8_t> control_frame(Opcode opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(kMaxFrameHeader);
  frame.resize(write_frame_header(frame.data(), opcode, payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace kivo::sio::engine
