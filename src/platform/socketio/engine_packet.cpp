#include "platform/socketio/engine_packet.h"

#include <algorithm>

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

namespace {

// Calls `part` with each packet's text, in order; stops when it returns false.
template <typename F>
void split_payload(std::string_view body, F&& part) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find(kSeparator, start);
    if (!part(body.substr(start, end == std::string_view::npos ? end : end - start))) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Strict base64 check, a block at a time into a scratch buffer: nothing is kept.
bool valid_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  std::size_t whole = text.size() - (pad ? 4 : 0);
  unsigned char scratch[3 * 1024];
  for (std::size_t i = 0; i < whole; i += 4 * 1024) {
    std::size_t n = std::min<std::size_t>(4 * 1024, whole - i);
    if (!base64::decode_groups(base64::Alphabet::kStandard, text.data() + i, n, scratch)) return false;
  }
  return !pad || base64::decode_padded_group(base64::Alphabet::kStandard, text.data() + whole, pad, scratch);
}

}  // namespace

bool valid_payload(std::string_view body) {
  bool ok = true;
  split_payload(body, [&](std::string_view part) {
    ok = !part.empty() && (part[0] == 'b' ? valid_base64(part.substr(1)) : valid_type(part[0]));
    return ok;
  });
  return ok;
}

std::string_view payload_part(std::string_view body, std::size_t& pos) {
  std::size_t end = body.find(kSeparator, pos);
  std::string_view part =
      body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? body.size() + 1 : end + 1;
  return part;
}

InPacket decode_part(std::string_view part) {
  InPacket p;
  if (!part.empty() && part[0] == 'b') {
    auto bytes = base64::decode(part.substr(1));
    p.is_binary = true;
    if (bytes) p.binary.assign(bytes->begin(), bytes->end());
  } else if (!part.empty()) {
    p.type = static_cast<PacketType>(part[0]);
    p.text.assign(part.substr(1));
  }
  return p;
}

void for_each_packet(std::string_view body, const std::function<bool(InPacket)>& each) {
  split_payload(body, [&](std::string_view part) { return each(decode_part(part)); });
}

std::optional<std::vector<InPacket>> decode_payload(std::string_view body) {
  if (!valid_payload(body)) return std::nullopt;
  std::vector<InPacket> packets;
  for_each_packet(body, [&](InPacket p) {
    packets.push_back(std::move(p));
    return true;
  });
  return packets;
}

}  // namespace kivo::sio::engine
