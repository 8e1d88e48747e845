#include "platform/wav.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace kivo::wav {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

bool tag_is(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

ReadResult fail(std::string error) { return ReadResult{std::nullopt, std::move(error)}; }

}  // namespace

ReadResult read(std::span<const std::uint8_t> file) {
  const std::size_t size = file.size();
  const std::uint8_t* bytes = file.data();
  if (size < 12 || !tag_is(bytes, "RIFF")) return fail("not a RIFF file");
  if (!tag_is(bytes + 8, "WAVE")) return fail("not a WAVE file");

  // The RIFF length is not trusted: streaming writers often leave it 0 or stale, so chunks are read up to
  // the end of the bytes that are there. Each chunk's length is likewise cut to what the file holds.
  std::optional<Format> format;
  std::size_t pos = 12;
  while (size - pos >= 8) {
    const std::uint8_t* chunk = bytes + pos;
    const std::size_t declared = le32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = std::min(declared, size - body);
    if (tag_is(chunk, "fmt ")) {
      if (available < 16) return fail("fmt chunk too short");
      const std::uint8_t* f = bytes + body;
      const std::uint16_t code = le16(f);
      if (code != 1) return fail("unsupported format code " + std::to_string(code) + " (only PCM is read)");
      Format fmt;
      fmt.channels = le16(f + 2);
      fmt.sample_rate = le32(f + 4);
      const std::uint16_t bits = le16(f + 14);
      fmt.sample_width = static_cast<std::uint16_t>((std::uint32_t{bits} + 7) / 8);
      if (fmt.channels == 0) return fail("channel count of 0");
      if (fmt.sample_width == 0) return fail("sample width of 0");
      format = fmt;
    } else if (tag_is(chunk, "data")) {
      if (!format) return fail("data chunk before fmt chunk");
      return ReadResult{View{*format, body, available}, {}};
    }
    // Chunk bodies of odd length are followed by one pad byte.
    const std::size_t padded = declared + (declared & 1);
    if (padded >= size - body) break;
    pos = body + padded;
  }
  return fail(format ? "no data chunk" : "no fmt chunk");
}

std::optional<std::array<std::uint8_t, kHeaderSize>> header(const Format& format, std::size_t data_size,
                                                            std::string* error) {
  auto reject = [&](std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (format.sample_width < 1 || format.sample_width > 4)
    return reject("sample width of " + std::to_string(format.sample_width) + " bytes cannot be written");
  if (format.channels == 0) return reject("channel count of 0 cannot be written");
  const std::uint64_t block_align = format.frame_size();
  const std::uint64_t byte_rate = std::uint64_t{format.sample_rate} * block_align;
  if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFFu) return reject("format too large for a WAV header");
  if (data_size > 0xFFFFFFFFu - 36) return reject("sample data too large for a WAV file");

  std::array<std::uint8_t, kHeaderSize> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, static_cast<std::uint32_t>(36 + data_size));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, format.channels);
  put32(p + 24, format.sample_rate);
  put32(p + 28, static_cast<std::uint32_t>(byte_rate));
  put16(p + 32, static_cast<std::uint32_t>(block_align));
  put16(p + 34, format.sample_width * 8u);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, static_cast<std::uint32_t>(data_size));
  return h;
}

MergeResult merge(std::span<const std::span<const std::uint8_t>> segments) {
  if (segments.empty()) return MergeResult{std::nullopt, "no segments"};
  std::vector<View> views;
  views.reserve(segments.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ReadResult r = read(segments[i]);
    if (!r.view) return MergeResult{std::nullopt, "segment " + std::to_string(i + 1) + ": " + r.error};
    total += r.view->whole_frame_bytes();
    views.push_back(*r.view);
  }
  std::string error;
  auto head = header(views.front().format, total, &error);
  if (!head) return MergeResult{std::nullopt, std::move(error)};

  // reserve + insert rather than resize: the result is written once, never zero-filled first.
  ByteBuffer out;
  out.reserve(kHeaderSize + total);
  out.insert(out.end(), head->begin(), head->end());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::uint8_t* data = segments[i].data() + views[i].data_offset;
    out.insert(out.end(), data, data + views[i].whole_frame_bytes());
  }
  return MergeResult{std::move(out), {}};
}

}  // namespace kivo::wav
