// Engine.IO v4 packets: the seven packet types, their text form on a WebSocket ("<type digit><data>"),
// binary WebSocket frames (always a message), and the long-polling payload (packets joined by the record
// separator 0x1e, binary messages written as "b" followed by their base64).
//
// Outgoing packets share their data through shared_ptr so one encoded Socket.IO packet can be queued to
// many connections without copying it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_buffer.h"

namespace kivo::sio::engine {

enum class PacketType : char {
  kOpen = '0',
  kClose = '1',
  kPing = '2',
  kPong = '3',
  kMessage = '4',
  kUpgrade = '5',
  kNoop = '6',
};

using Bytes = kivo::ByteBuffer;

// A packet on its way out. `binary` is set for binary messages (then `text` is unused); otherwise `text`
// holds the data after the type digit and may be null for packets without data.
struct OutPacket {
  PacketType type = PacketType::kMessage;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const Bytes> binary;

  static OutPacket control(PacketType type, std::string data = {});
  static OutPacket message(std::shared_ptr<const std::string> text);
  static OutPacket message(std::shared_ptr<const Bytes> binary);
};

// A packet as received. For a binary message `is_binary` is set and the bytes are in `binary`;
// otherwise `text` is the data after the type digit.
struct InPacket {
  PacketType type = PacketType::kMessage;
  bool is_binary = false;
  std::string text;
  Bytes binary;
};

// The text form of one packet (type digit and data), as sent in a WebSocket text frame. Not for binary.
std::string encode_text(const OutPacket& packet);

// Decodes a WebSocket text frame; nothing when the type digit is missing or unknown.
std::optional<InPacket> decode_text(std::string frame);

// Encodes packets as one long-polling response body.
std::string encode_payload(const std::vector<OutPacket>& packets);

// Checks a long-polling request body without keeping anything of it: false when any packet in it is
// malformed (empty, unknown type, bad base64); the whole body is then refused.
bool valid_payload(std::string_view body);

// The text of the packet that starts at `pos` of a polling body; moves `pos` past it (beyond the end of
// the body after the last one). For resuming a walk over a body.
std::string_view payload_part(std::string_view body, std::size_t& pos);
// Decodes one packet text of a body that valid_payload accepted.
InPacket decode_part(std::string_view part);

// Decodes the packets of a body that valid_payload accepted one at a time, handing each to `each` before
// the next is decoded (a body of a million tiny packets costs one packet's memory at a time). Stops when
// `each` returns false.
void for_each_packet(std::string_view body, const std::function<bool(InPacket)>& each);

// Decodes a long-polling request body whole. Nothing when valid_payload refuses it.
std::optional<std::vector<InPacket>> decode_payload(std::string_view body);

}  // namespace kivo::sio::engine
