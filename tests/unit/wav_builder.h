// Test helper: WAV files built chunk by chunk, so that tests can write well-formed files as well as the
// malformed ones a reader must turn down (lying sizes, chunks out of order, odd lengths, cut files).
#pragma once

#include <cstdint>
#include <string>

#include "platform/byte_buffer.h"

namespace kivo::testing {

// The type recordings are held in.
using Bytes = ByteBuffer;

inline void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct WavBuilder {
  Bytes bytes;

  explicit WavBuilder(const std::string& riff = "RIFF", const std::string& wave = "WAVE",
                      std::uint32_t riff_size = 0) {
    bytes.insert(bytes.end(), riff.begin(), riff.end());
    put_le(bytes, riff_size, 4);
    bytes.insert(bytes.end(), wave.begin(), wave.end());
  }

  // A chunk whose header declares `declared` bytes while `body` is what actually follows; a pad byte is
  // added after an odd body when `pad` is set.
  WavBuilder& chunk(const std::string& id, const Bytes& body, std::int64_t declared = -1, bool pad = true) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    put_le(bytes, declared < 0 ? body.size() : static_cast<std::uint64_t>(declared), 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) bytes.push_back(0);
    return *this;
  }

  WavBuilder& fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t code = 1) {
    Bytes f;
    const std::uint32_t width = (bits + 7u) / 8u;
    put_le(f, code, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, rate * channels * width, 4);
    put_le(f, channels * width, 2);
    put_le(f, bits, 2);
    return chunk("fmt ", f);
  }

  WavBuilder& data(const Bytes& samples, std::int64_t declared = -1) {
    return chunk("data", samples, declared);
  }

  // Fixes the RIFF length to cover what was written.
  Bytes done() {
    Bytes out = bytes;
    const std::uint64_t riff = out.size() - 8;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return out;
  }
};

// `n` bytes counting up from `start`, so that misplaced data shows.
inline Bytes ramp(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline Bytes simple_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        const Bytes& samples) {
  return WavBuilder().fmt(channels, rate, bits).data(samples).done();
}

}  // namespace kivo::testing
