// libFuzzer target for the Engine.IO and Socket.IO packet decoders. The first input byte picks the
// decoder; for the Socket.IO decoder the rest is split at 0x00 bytes into messages, a message opening with
// 0x01 being binary (an attachment) and any other text. Decoded packets are encoded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socketio/engine_packet.h"
#include "platform/socketio/parser.h"

namespace engine = kivo::sio::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto packets = engine::decode_payload(input);
      if (packets) {
        std::vector<engine::OutPacket> out;
        for (auto& p : *packets) {
          out.push_back(p.is_binary
                            ? engine::OutPacket::message(std::make_shared<const engine::Bytes>(std::move(p.binary)))
                            : engine::OutPacket::control(p.type, std::move(p.text)));
        }
        (void)engine::encode_payload(out);
      }
      break;
    }
    case 1:
      (void)engine::decode_text(std::string(input));
      break;
    default: {
      kivo::sio::Decoder decoder;
      std::size_t start = 0;
      while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view message = input.substr(start, end - start);
        try {
          std::optional<kivo::sio::Packet> packet;
          if (!message.empty() && message[0] == '\x01') {
            packet = decoder.add_binary(engine::Bytes(message.begin() + 1, message.end()));
          } else {
            packet = decoder.add_text(message);
          }
          if (packet) (void)kivo::sio::encode(std::move(*packet));
        } catch (const kivo::sio::DecodeError&) {
          decoder = kivo::sio::Decoder();
        }
        start = end + 1;
      }
      break;
    }
  }
  return 0;
}
