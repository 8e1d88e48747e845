// The WebSocket frame reader and writer: messages in any chunking, fragmentation with control frames in
// between, the direct read of large payloads, and the violations that end the connection with a code.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_budget.h"
#include "platform/socketio/websocket_frames.h"

using kivo::sio::engine::FrameReader;
using kivo::sio::engine::Opcode;
using Bytes = kivo::ByteBuffer;
using Event = FrameReader::Event;

namespace {

// A client frame: masked with a fixed key.
Bytes frame(std::uint8_t first_byte, const std::string& payload, bool masked = true) {
  Bytes f{first_byte};
  std::size_t n = payload.size();
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n < 65536) {
    f.push_back(mask_bit | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.insert(f.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) {
    f.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  }
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `input` in pieces of at most `chunk` bytes, as reads from a socket would deliver it.
std::vector<Event> feed(FrameReader& reader, const Bytes& input, std::size_t chunk) {
  std::vector<Event> events;
  std::size_t off = 0;
  while (off < input.size() && !reader.stopped()) {
    auto buf = reader.prepare();
    std::size_t n = std::min({chunk, buf.size(), input.size() - off});
    std::memcpy(buf.data(), input.data() + off, n);
    reader.commit(n, events);
    off += n;
  }
  return events;
}

std::string text_of(const Event& e) {
  return e.kind == Event::kText ? e.text : std::string(e.data.begin(), e.data.end());
}

TEST(WebSocketFrames, MessagesSurviveAnyChunking) {
  std::string big(70000, 'x');
  big[12345] = 'y';
  Bytes input = concat({
      frame(0x81, "4hello"),                        // text
      frame(0x82, std::string("\x00\x01\x02", 3)),  // binary
      frame(0x01, "4par"),                          // text, first fragment
      frame(0x89, "ping!"),                         // a ping between fragments
      frame(0x80, "ts"),                            // last fragment
      frame(0x82, big),                             // 64-bit length, read partly straight into the message
      frame(0x88, std::string("\x03\xe8", 2)),      // close 1000
      frame(0x81, "after close"),                   // ignored
  });
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 100u, 65536u, 1000000u}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(1 << 20);
    auto events = feed(reader, input, chunk);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Event::kText);
    EXPECT_EQ(text_of(events[0]), "4hello");
    EXPECT_EQ(events[1].kind, Event::kBinary);
    EXPECT_EQ(events[1].data, (Bytes{0, 1, 2}));
    EXPECT_EQ(events[2].kind, Event::kPing);
    EXPECT_EQ(text_of(events[2]), "ping!");
    EXPECT_EQ(events[3].kind, Event::kText);
    EXPECT_EQ(text_of(events[3]), "4parts");
    EXPECT_EQ(events[4].kind, Event::kBinary);
    EXPECT_EQ(text_of(events[4]), big);
    EXPECT_EQ(events[5].kind, Event::kClose);
    EXPECT_EQ(events[5].data, (Bytes{0x03, 0xe8}));
    EXPECT_TRUE(reader.stopped());
  }
}

// A header announcing a large payload commits nothing: the message grows with the bytes that arrive (read
// straight into it), holds the shared budget only for what it has grown to, and ends at its exact size.
TEST(WebSocketFrames, LargePayloadGrowsWithItsBytesAndEndsAtItsFinalSize) {
  auto budget = std::make_shared<kivo::ByteBudget>(1 << 30);
  FrameReader reader(1 << 30, budget);
  const std::size_t size = 5000000;
  Bytes input = frame(0x82, std::string(size, 'z'));
  std::vector<Event> events;
  auto buf = reader.prepare();
  std::memcpy(buf.data(), input.data(), 100);  // the header and a little of the body
  reader.commit(100, events);
  EXPECT_LE(budget->in_use(), 128u * 1024);
  std::size_t off = 100;
  while (off < input.size()) {
    buf = reader.prepare();
    const std::size_t arrived = off - 14;
    EXPECT_LE(budget->in_use(), std::max<std::size_t>(2 * arrived + 2, 128 * 1024)) << off;
    std::size_t n = std::min<std::size_t>(buf.size(), 300000);
    std::memcpy(buf.data(), input.data() + off, n);
    reader.commit(n, events);
    off += n;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), size);
  EXPECT_EQ(events[0].data.capacity(), size);
  EXPECT_EQ(events[0].data[size - 1], 'z');
  EXPECT_EQ(budget->in_use(), 0u);
}

// Messages in flight share one budget: a large one that it cannot cover is refused with 1009 and gives
// back what it held; small ones still pass.
TEST(WebSocketFrames, LargeMessageOverTheSharedBudgetIsRefused) {
  auto budget = std::make_shared<kivo::ByteBudget>(3 << 20);
  kivo::ByteBudget::Lease other(budget);
  ASSERT_TRUE(other.grow_to(2 << 20));  // another connection's message in flight
  {
    FrameReader reader(64 << 20, budget);
    auto events = feed(reader, frame(0x82, std::string(4 << 20, 'a')), 65536);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Event::kError);
    EXPECT_EQ(events.back().error_code, 1009);
  }
  EXPECT_EQ(budget->in_use(), 2u << 20);
  FrameReader reader(64 << 20, budget);
  auto events = feed(reader, frame(0x82, std::string(512 << 10, 'b')), 65536);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::kBinary);
  other.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

// A large frame body read elsewhere (prepare_bulk, filled in pieces and unmasked piece by piece as the
// bulk reader does, then commit_bulk) gives the same messages as ordinary reads, for steps and pieces
// that split the body anywhere, also across fragments and into a following frame.
// Feeds `input` as the WebSocket transport does: a large frame body (at least `min_remaining` to come) in
// bulk steps of up to `step` bytes, each filled and unmasked `piece` bytes at a time as the bulk reader
// does, the rest in ordinary reads of up to 1000 bytes; stops at the first error. Returns the bytes that
// went through bulk steps.
std::size_t feed_bulk(FrameReader& reader, const Bytes& input, std::size_t min_remaining, std::size_t step,
                      std::size_t piece, std::vector<Event>& events) {
  std::size_t off = 0, bulk_bytes = 0;
  auto failed = [&] { return !events.empty() && events.back().kind == Event::kError; };
  while (off < input.size() && !reader.stopped() && !failed()) {
    if (auto room = reader.prepare_bulk(min_remaining, step)) {
      EXPECT_TRUE(reader.bulk_ahead(min_remaining));
      std::size_t got = 0;
      while (got < room->size && off + got < input.size()) {
        const std::size_t n = std::min({piece, room->size - got, input.size() - off - got});
        std::memcpy(room->data + got, input.data() + off + got, n);
        room->unmask(got, n);
        got += n;
      }
      reader.commit_bulk(got, events);
      off += got;
      bulk_bytes += got;
      continue;
    }
    auto buf = reader.prepare();
    const std::size_t n = std::min({std::size_t{1000}, buf.size(), input.size() - off});
    std::memcpy(buf.data(), input.data() + off, n);
    reader.commit(n, events);
    off += n;
  }
  return bulk_bytes;
}

TEST(WebSocketFrames, BulkStepsGiveTheSameMessages) {
  std::string a(300001, 'a'), b(123457, 'b'), c(99999, 'c');
  for (std::size_t i = 0; i < a.size(); i += 997) a[i] = static_cast<char>(i);
  for (std::size_t i = 0; i < b.size(); i += 13) b[i] = static_cast<char>(i * 7);
  const Bytes input = concat({
      frame(0x02, a),  // binary, first fragment
      frame(0x89, "p"),
      frame(0x80, b),  // last fragment
      frame(0x81, "4" + c),
      frame(0x81, "4small"),
  });
  struct Case {
    std::size_t min_remaining, step, piece;
  };
  for (const Case k :
       {Case{1, 1 << 20, 65536}, Case{1000, 4096, 4093}, Case{50000, 77777, 1}, Case{1, 3, 7}}) {
    SCOPED_TRACE(::testing::Message() << k.min_remaining << " " << k.step << " " << k.piece);
    FrameReader reader(1 << 20);
    std::vector<Event> events;
    EXPECT_GT(feed_bulk(reader, input, k.min_remaining, k.step, k.piece, events), 0u);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Event::kPing);
    EXPECT_EQ(events[1].kind, Event::kBinary);
    EXPECT_EQ(text_of(events[1]), a + b);
    EXPECT_EQ(events[2].kind, Event::kText);
    EXPECT_EQ(text_of(events[2]), "4" + c);
    EXPECT_EQ(text_of(events[3]), "4small");
  }
}

// The bulk path takes no room the shared budget refuses: the ordinary read then reports the refusal.
TEST(WebSocketFrames, BulkStepOverTheBudgetFallsBackToTheRefusal) {
  auto budget = std::make_shared<kivo::ByteBudget>(1 << 20);
  FrameReader reader(64 << 20, budget);
  std::vector<Event> events;
  feed_bulk(reader, frame(0x82, std::string(4 << 20, 'a')), 1, 1 << 20, 1 << 20, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::kError);
  EXPECT_EQ(events[0].error_code, 1009);
  EXPECT_FALSE(reader.prepare_bulk(1, 1 << 20));
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(WebSocketFrames, ViolationsEndWithACloseCode) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint16_t code;
  };
  Bytes huge_header{0x82, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 1, 1, 2, 3, 4};  // announces 1 MiB + 1
  const std::vector<Case> cases = {
      {"unmasked", frame(0x81, "4x", false), 1002},
      {"reserved bit", frame(0xC1, "4x"), 1002},
      {"unknown opcode", frame(0x83, "4x"), 1002},
      {"unknown control opcode", frame(0x8B, ""), 1002},
      {"continuation without a start", frame(0x80, "x"), 1002},
      {"new message inside a fragmented one", concat({frame(0x01, "4a"), frame(0x81, "4b")}), 1002},
      {"fragmented control frame", frame(0x09, "x"), 1002},
      {"control frame over 125 bytes", frame(0x89, std::string(126, 'p')), 1002},
      {"invalid UTF-8", frame(0x81, "4\xff\xfe"), 1007},
      {"message over the limit, refused from the header", huge_header, 1009},
      {"fragments adding up over the limit",
       concat({frame(0x02, std::string(600000, 'a')), frame(0x80, std::string(600000, 'b'))}), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(1 << 20);
    auto events = feed(reader, concat({c.input, frame(0x81, "4ignored")}), 4096);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Event::kError);
    EXPECT_EQ(events.back().error_code, c.code);
    EXPECT_TRUE(reader.stopped());
  }
}

TEST(WebSocketFrames, WritesServerFrames) {
  std::uint8_t h[kivo::sio::engine::kMaxFrameHeader];
  EXPECT_EQ(kivo::sio::engine::write_frame_header(h, Opcode::kText, 5), 2u);
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 5);
  EXPECT_EQ(kivo::sio::engine::write_frame_header(h, Opcode::kBinary, 300), 4u);
  EXPECT_EQ(h[0], 0x82);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ((h[2] << 8) | h[3], 300);
  EXPECT_EQ(kivo::sio::engine::write_frame_header(h, Opcode::kBinary, 209715200), 10u);
  EXPECT_EQ(h[1], 127);
  EXPECT_EQ(h[6], 0x0c);  // 209715200 = 0x0c800000
  EXPECT_EQ(h[7], 0x80);
  const Bytes code{0x03, 0xe8};
  EXPECT_EQ(kivo::sio::engine::control_frame(Opcode::kClose, code),
            (std::vector<std::uint8_t>{0x88, 2, 0x03, 0xe8}));
}

}  // namespace
