#include "platform/socketio/engine_packet.h"

#include "platform/base64.h"

namespace kivo::sio::engine {

namespace {

constexpr char kSeparator = '\x1e';

bool valid_type(char c) { return c >= '0' && c <= '6'; }

}  // namespace

OutPacket OutPacket::control(PacketType type, std::string data) {
  OutPacket p;
  p.type = type;
  if (!data.empty()) p.text = std::make_shared<const std::string>(std::move(data));
  return p;
}

OutPacket OutPacket::message(std::shared_ptr<const std::string> text) {
  OutPacket p;
  p.type = PacketType::kMessage;
  p.text = std::move(text);
  return p;
}

OutPacket OutPacket::message(std::shared_ptr<const Bytes> binary) {
  OutPacket p;
  p.type = PacketType::kMessage;
  p.binary = std::move(binary);
  return p;
}

std::string encode_text(const OutPacket& packet) {
  std::string out;
  out.reserve(1 + (packet.text ? packet.text->size() : 0));
  out.push_back(static_cast<char>(packet.type));
  if (packet.text) out.append(*packet.text);
  return out;
}

std::optional<InPacket> decode_text(std::string frame) {
  if (frame.empty() || !valid_type(frame[0])) return std::nullopt;
  InPacket p;
  p.type = static_cast<PacketType>(frame[0]);
  frame.erase(0, 1);
  p.text = std::move(frame);
  return p;
}

std::string encode_payload(const std::vector<OutPacket>& packets) {
  std::size_t size = 0;
  for (const auto& p : packets) {
    size += 2 + (p.binary ? (p.binary->size() + 2) / 3 * 4 : p.text ? p.text->size() : 0);
  }
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& p : packets) {
    if (!first) out.push_back(kSeparator);
    first = false;
    if (p.binary) {
      out.push_back('b');
      out.append(base64::encode(
          std::string_view(reinterpret_cast<const char*>(p.binary->data()), p.binary->size())));
    } else {
      out.push_back(static_cast<char>(p.type));
      if (p.text) out.append(*p.text);
    }
  }
  return out;
}

std::optional<std::vector<InPacket>> decode_payload(std::string_view body) {
  std::vector<InPacket> packets;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find(kSeparator, start);
    std::string_view part = body.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return std::nullopt;
    InPacket p;
    if (part[0] == 'b') {
      auto bytes = base64::decode(part.substr(1));
      if (!bytes) return std::nullopt;
      p.is_binary = true;
      p.binary.assign(bytes->begin(), bytes->end());
    } else if (valid_type(part[0])) {
      p.type = static_cast<PacketType>(part[0]);
      p.text.assign(part.substr(1));
    } else {
      return std::nullopt;
    }
    packets.push_back(std::move(p));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return packets;
}

}  // namespace kivo::sio::engine
