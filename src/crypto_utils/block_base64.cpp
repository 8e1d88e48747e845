#include "crypto_utils/block_base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kivo::crypto::block_base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12-bit value, so one lookup serves half a group.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    auto hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
    auto lo = static_cast<unsigned char>(kAlphabet[v & 63]);
    // Stored in memory order (first character first) on a little-endian machine.
    t[v] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  return t;
}
constexpr auto kPairs = make_pair_table();

// One table per position in a group, holding the character's 6 bits already shifted into place; a
// character outside the alphabet sets bits 24..31, which no valid character does.
constexpr std::uint32_t kBad = 0xFF000000u;
constexpr std::array<std::uint32_t, 256> make_decode_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& e : t) e = kBad;
  for (std::uint32_t k = 0; k < 64; ++k) t[static_cast<unsigned char>(kAlphabet[k])] = k << shift;
  return t;
}
constexpr auto kD0 = make_decode_table(18);
constexpr auto kD1 = make_decode_table(12);
constexpr auto kD2 = make_decode_table(6);
constexpr auto kD3 = make_decode_table(0);

// The same per position, with the group's 3 bytes already in memory order for a little-endian store.
constexpr std::array<std::uint32_t, 256> make_memory_order_table(int shift) {
  std::array<std::uint32_t, 256> t = make_decode_table(shift);
  for (auto& e : t) {
    if (e != kBad) e = ((e >> 16) & 0xFF) | (e & 0xFF00) | ((e & 0xFF) << 16);
  }
  return t;
}
constexpr auto kL0 = make_memory_order_table(18);
constexpr auto kL1 = make_memory_order_table(12);
constexpr auto kL2 = make_memory_order_table(6);
constexpr auto kL3 = make_memory_order_table(0);

inline std::uint32_t group_value(const unsigned char* c) {
  return kD0[c[0]] | kD1[c[1]] | kD2[c[2]] | kD3[c[3]];
}

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

inline void store_pair(char* out, std::uint32_t v12) {
  std::uint16_t p = kPairs[v12];
  if constexpr (std::endian::native == std::endian::big) p = static_cast<std::uint16_t>((p >> 8) | (p << 8));
  std::memcpy(out, &p, 2);
}

}  // namespace

void encode_groups(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Two groups per step: one 8-byte load (staying inside `in`), four pair lookups, one 8-byte store.
    for (; i + 8 <= n; i += 6, out += 8) {
      std::uint64_t v;
      std::memcpy(&v, in + i, 8);
      v = __builtin_bswap64(v) >> 16;  // the 6 bytes as a 48-bit big-endian number
      const std::uint64_t chars =
          std::uint64_t{kPairs[v >> 36]} | std::uint64_t{kPairs[(v >> 24) & 0xFFF]} << 16 |
          std::uint64_t{kPairs[(v >> 12) & 0xFFF]} << 32 | std::uint64_t{kPairs[v & 0xFFF]} << 48;
      std::memcpy(out, &chars, 8);
    }
  }
  for (; i < n; i += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    store_pair(out, v >> 12);
    store_pair(out + 2, v & 0xFFF);
  }
}

std::size_t encode_tail(const unsigned char* in, std::size_t n, char* out) {
  if (n == 0) return 0;
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (n == 2) v |= std::uint32_t{in[1]} << 8;
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
  return 4;
}

bool decode_groups(const char* text, std::size_t n, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t bad = 0;
  std::size_t i = 0;
  // The validity test is folded over the whole run instead of branching on every group.
  if constexpr (std::endian::native == std::endian::little) {
    // Two groups per step into one 8-byte store; its last 2 bytes are overwritten by the next step, which
    // the bound guarantees, so nothing is written past the 3*n/4 bytes.
    for (; i + 12 <= n; i += 8, out += 6) {
      const std::uint32_t a = kL0[in[i]] | kL1[in[i + 1]] | kL2[in[i + 2]] | kL3[in[i + 3]];
      const std::uint32_t b = kL0[in[i + 4]] | kL1[in[i + 5]] | kL2[in[i + 6]] | kL3[in[i + 7]];
      bad |= a | b;
      const std::uint64_t bytes = std::uint64_t{a & 0xFFFFFF} | std::uint64_t{b} << 24;
      std::memcpy(out, &bytes, 8);
    }
  }
  for (; i < n; i += 4, out += 3) {
    std::uint32_t v = group_value(in + i);
    bad |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  return (bad & kBad) == 0;
}

bool decode_padded_group(const char* text, std::size_t pad, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  if (pad == 1) {
    if (in[3] != '=') return false;
    std::uint32_t v = kD0[in[0]] | kD1[in[1]] | kD2[in[2]];
    if (v & kBad) return false;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    return true;
  }
  if (pad == 2) {
    if (in[2] != '=' || in[3] != '=') return false;
    std::uint32_t v = kD0[in[0]] | kD1[in[1]];
    if (v & kBad) return false;
    out[0] = static_cast<unsigned char>(v >> 16);
    return true;
  }
  return false;
}

}  // namespace kivo::crypto::block_base64
