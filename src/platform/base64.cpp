#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace kivo::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view in, const char* alphabet) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  std::size_t o = 0, i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
  return t;
}

std::optional<std::string> decode_with(std::string_view in, const std::array<std::int8_t, 256>& t) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.resize(in.size() / 4 * 3 - pad);
  std::size_t o = 0;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      int d;
      if (c == '=') {
        if (!last || k < 4 - static_cast<int>(pad)) return std::nullopt;
        d = 0;
      } else {
        d = t[c];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out[o++] = static_cast<char>((v >> 16) & 0xFF);
    if (!(last && pad == 2)) out[o++] = static_cast<char>((v >> 8) & 0xFF);
    if (!(last && pad >= 1)) out[o++] = static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStd); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl); }

std::optional<std::string> decode(std::string_view text) {
  static const auto table = make_table(kStd);
  return decode_with(text, table);
}
std::optional<std::string> decode_url(std::string_view text) {
  static const auto table = make_table(kUrl);
  return decode_with(text, table);
}

}  // namespace kivo::base64
