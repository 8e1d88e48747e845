// Socket.IO v5 packets: CONNECT (optional auth map), DISCONNECT, EVENT, ACK, CONNECT_ERROR, and the binary
// forms BINARY_EVENT / BINARY_ACK, whose binary values travel as separate Engine.IO messages after the
// text part and are marked in it by {"_placeholder":true,"num":n}.
//
// Text form: <type digit>[<attachment count>-][<namespace>,][<ack id>][<JSON data>], the namespace only
// when it is not "/". Decoded binary values are Json::binary_t, moved out of the received message; encoding
// moves binary values out of the packet into shared attachments. `encode` is a pure function; a Decoder
// belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/socketio/engine_packet.h"

namespace kivo::sio {

enum class PacketType : int {
  kConnect = 0,
  kDisconnect = 1,
  kEvent = 2,
  kAck = 3,
  kConnectError = 4,
  kBinaryEvent = 5,
  kBinaryAck = 6,
};

struct Packet {
  PacketType type = PacketType::kEvent;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::optional<Json> data;  // absent when the packet carries none
  std::size_t size = 0;      // bytes it arrived in (text and attachments); 0 for packets built to send
};

// The Engine.IO messages of one packet: the text part, then each attachment as a binary message.
struct EncodedPacket {
  std::shared_ptr<const std::string> text;
  std::vector<std::shared_ptr<const engine::Bytes>> attachments;
};

// Encodes `packet`. Binary values in its data are moved into attachments and replaced by placeholders;
// an EVENT or ACK that has any is sent as BINARY_EVENT or BINARY_ACK.
EncodedPacket encode(Packet packet);

// Encodes an EVENT of namespace `nsp` whose data is [event, args...]: the same packet as encode() makes of
// it, without building the data's array first.
EncodedPacket encode_event(const std::string& nsp, const std::string& event, std::vector<Json> args);

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Decoder {
 public:
  // Deeper JSON is refused: handlers and the encoder walk values recursively.
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxAttachments = 1000;

  // Feeds one text message. Returns the packet when complete; nothing when it waits for attachments.
  // Throws DecodeError on a malformed packet, or on text while attachments are awaited.
  std::optional<Packet> add_text(std::string_view text);

  // add_text in two steps, so that a large text can be parsed on another thread than the one that owns
  // the decoder: parse_text is a pure function (throws DecodeError on a malformed packet); accept takes
  // its result in the order the texts arrived (throws DecodeError while attachments are awaited). With
  // `charge`, the payload's values are charged through it as they are built, and a charge it refuses is a
  // DecodeError.
  struct ParsedText {
    Packet packet;
    std::size_t attachments = 0;
  };
  static ParsedText parse_text(std::string_view text, ParseCharge* charge = nullptr);
  std::optional<Packet> accept(ParsedText parsed);
  // Feeds one binary message (an attachment). Throws DecodeError when no attachment is awaited or when
  // a placeholder does not name a received attachment.
  std::optional<Packet> add_binary(engine::Bytes bytes);

  bool awaiting_attachments() const { return pending_.has_value(); }

 private:
  std::optional<Packet> pending_;
  std::size_t expected_ = 0;
  std::vector<engine::Bytes> buffers_;
};

}  // namespace kivo::sio
