#include "platform/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kivo::base64 {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// A character outside the alphabet sets bits 24..31 in a decode table, which no valid character does.
constexpr std::uint32_t kBad = 0xFF000000u;

// Everything one alphabet needs, computed at compile time.
struct Tables {
  const char* chars;
  // Two output characters for every 12-bit value, so one lookup serves half a group; stored in memory
  // order (first character first) on a little-endian machine.
  std::array<std::uint16_t, 4096> pairs;
  // One table per position in a group, holding the character's 6 bits already shifted into place.
  std::array<std::array<std::uint32_t, 256>, 4> value;
  // The same per position, with the group's 3 bytes already in memory order for a little-endian store.
  std::array<std::array<std::uint32_t, 256>, 4> memory_order;
};

constexpr Tables make_tables(const char* chars) {
  Tables t{chars, {}, {}, {}};
  for (unsigned v = 0; v < 4096; ++v) {
    auto hi = static_cast<unsigned char>(chars[v >> 6]);
    auto lo = static_cast<unsigned char>(chars[v & 63]);
    t.pairs[v] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  for (int pos = 0; pos < 4; ++pos) {
    const int shift = 18 - 6 * pos;
    for (auto& e : t.value[pos]) e = kBad;
    for (std::uint32_t k = 0; k < 64; ++k) t.value[pos][static_cast<unsigned char>(chars[k])] = k << shift;
    for (int c = 0; c < 256; ++c) {
      const std::uint32_t e = t.value[pos][c];
      t.memory_order[pos][c] = e == kBad ? kBad : ((e >> 16) & 0xFF) | (e & 0xFF00) | ((e & 0xFF) << 16);
    }
  }
  return t;
}

constexpr Tables kStandard = make_tables("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Tables kUrl = make_tables("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

// Each block function is instantiated per alphabet, so its inner loop indexes fixed tables.
template <const Tables& T>
inline void store_pair(char* out, std::uint32_t v12) {
  std::uint16_t p = T.pairs[v12];
  if constexpr (std::endian::native == std::endian::big) p = static_cast<std::uint16_t>((p >> 8) | (p << 8));
  std::memcpy(out, &p, 2);
}

template <const Tables& T>
void encode_groups_with(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Two groups per step: one 8-byte load (staying inside `in`), four pair lookups, one 8-byte store.
    for (; i + 8 <= n; i += 6, out += 8) {
      std::uint64_t v;
      std::memcpy(&v, in + i, 8);
      v = __builtin_bswap64(v) >> 16;  // the 6 bytes as a 48-bit big-endian number
      const std::uint64_t chars =
          std::uint64_t{T.pairs[v >> 36]} | std::uint64_t{T.pairs[(v >> 24) & 0xFFF]} << 16 |
          std::uint64_t{T.pairs[(v >> 12) & 0xFFF]} << 32 | std::uint64_t{T.pairs[v & 0xFFF]} << 48;
      std::memcpy(out, &chars, 8);
    }
  }
  for (; i < n; i += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    store_pair<T>(out, v >> 12);
    store_pair<T>(out + 2, v & 0xFFF);
  }
}

template <const Tables& T>
bool decode_groups_with(const char* text, std::size_t n, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto& d = T.value;
  const auto& l = T.memory_order;
  std::uint32_t bad = 0;
  std::size_t i = 0;
  // The validity test is folded over the whole run instead of branching on every group.
  if constexpr (std::endian::native == std::endian::little) {
    // Two groups per step into one 8-byte store; its last 2 bytes are overwritten by the next step, which
    // the bound guarantees, so nothing is written past the 3*n/4 bytes.
    for (; i + 12 <= n; i += 8, out += 6) {
      const std::uint32_t a = l[0][in[i]] | l[1][in[i + 1]] | l[2][in[i + 2]] | l[3][in[i + 3]];
      const std::uint32_t b = l[0][in[i + 4]] | l[1][in[i + 5]] | l[2][in[i + 6]] | l[3][in[i + 7]];
      bad |= a | b;
      const std::uint64_t bytes = std::uint64_t{a & 0xFFFFFF} | std::uint64_t{b} << 24;
      std::memcpy(out, &bytes, 8);
    }
  }
  for (; i < n; i += 4, out += 3) {
    const std::uint32_t v = d[0][in[i]] | d[1][in[i + 1]] | d[2][in[i + 2]] | d[3][in[i + 3]];
    bad |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  return (bad & kBad) == 0;
}

const Tables& tables(Alphabet alphabet) { return alphabet == Alphabet::kUrl ? kUrl : kStandard; }

std::string encode_text(Alphabet alphabet, std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  encode_groups(alphabet, in, whole, out.data());
  encode_tail(alphabet, in + whole, bytes.size() - whole, out.data() + whole / 3 * 4);
  return out;
}

std::optional<std::string> decode_text(Alphabet alphabet, std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.resize(text.size() / 4 * 3 - pad);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t whole = pad ? text.size() - 4 : text.size();
  if (!decode_groups(alphabet, text.data(), whole, bytes)) return std::nullopt;
  if (pad && !decode_padded_group(alphabet, text.data() + whole, pad, bytes + whole / 4 * 3))
    return std::nullopt;
  return out;
}

}  // namespace

void encode_groups(Alphabet alphabet, const unsigned char* in, std::size_t n, char* out) {
  if (alphabet == Alphabet::kUrl) {
    encode_groups_with<kUrl>(in, n, out);
  } else {
    encode_groups_with<kStandard>(in, n, out);
  }
}

std::size_t encode_tail(Alphabet alphabet, const unsigned char* in, std::size_t n, char* out) {
  if (n == 0) return 0;
  const char* chars = tables(alphabet).chars;
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (n == 2) v |= std::uint32_t{in[1]} << 8;
  out[0] = chars[(v >> 18) & 63];
  out[1] = chars[(v >> 12) & 63];
  out[2] = n == 2 ? chars[(v >> 6) & 63] : '=';
  out[3] = '=';
  return 4;
}

bool decode_groups(Alphabet alphabet, const char* in, std::size_t n, unsigned char* out) {
  return alphabet == Alphabet::kUrl ? decode_groups_with<kUrl>(in, n, out)
                                    : decode_groups_with<kStandard>(in, n, out);
}

bool decode_padded_group(Alphabet alphabet, const char* text, std::size_t pad, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto& d = tables(alphabet).value;
  if (pad == 1) {
    if (in[3] != '=') return false;
    std::uint32_t v = d[0][in[0]] | d[1][in[1]] | d[2][in[2]];
    if (v & kBad) return false;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    return true;
  }
  if (pad == 2) {
    if (in[2] != '=' || in[3] != '=') return false;
    std::uint32_t v = d[0][in[0]] | d[1][in[1]];
    if (v & kBad) return false;
    out[0] = static_cast<unsigned char>(v >> 16);
    return true;
  }
  return false;
}

std::string encode(std::string_view bytes) { return encode_text(Alphabet::kStandard, bytes); }
std::string encode_url(std::string_view bytes) { return encode_text(Alphabet::kUrl, bytes); }

std::optional<std::string> decode(std::string_view text) { return decode_text(Alphabet::kStandard, text); }
std::optional<std::string> decode_url(std::string_view text) { return decode_text(Alphabet::kUrl, text); }

}  // namespace kivo::base64
