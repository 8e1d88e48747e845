#include "platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/unicode_properties.h"

namespace kivo::unicode {

// Bits of the first trail byte's top three bits (the index) that are valid after lead E0..EF (by its low
// four bits), and of its top four bits after lead F0..F4 (by lead - F0): these rule out overlong forms,
// surrogates and code points above U+10FFFF, exactly as ICU's U8_NEXT does.
namespace {
constexpr std::uint8_t kLead3Trail1[16] = {0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                           0x30, 0x30, 0x30, 0x30, 0x30, 0x10, 0x30, 0x30};
constexpr std::uint8_t kLead4Trail1[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x1E, 0x0F, 0x0F, 0x0F, 0x00, 0x00, 0x00, 0x00};
}  // namespace

std::int32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::int32_t c = b[i++];
  if (c < 0x80) return c;
  if (i == n) return -1;
  std::uint8_t t;
  if (c >= 0xE0) {
    if (c < 0xF0) {
      c &= 0x0F;
      t = b[i];
      if ((kLead3Trail1[c] & (1 << (t >> 5))) == 0) return -1;
      t &= 0x3F;
    } else {
      c -= 0xF0;
      if (c > 4) return -1;
      t = b[i];
      if ((kLead4Trail1[t >> 4] & (1 << c)) == 0) return -1;
      c = (c << 6) | (t & 0x3F);
      if (++i == n) return -1;
      t = static_cast<std::uint8_t>(b[i] - 0x80);
      if (t > 0x3F) return -1;
    }
    c = (c << 6) | t;
    if (++i == n) return -1;
  } else {
    if (c < 0xC2) return -1;
    c &= 0x1F;
  }
  t = static_cast<std::uint8_t>(b[i] - 0x80);
  if (t > 0x3F) return -1;
  ++i;
  return (c << 6) | t;
}

namespace {

std::int32_t next(std::string_view s, std::size_t& i) { return next_code_point(s, i); }

}  // namespace

namespace {

// Sixteen bytes at a time in the compiler's portable vector types (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Non-zero lanes where the sixteen bytes at `p` break the rules; p[-3] to p[-1] must be readable.
Bytes16 utf8_faults(const unsigned char* p) {
  const Bytes16 c = load16(p);
  const Bytes16 p1 = load16(p - 1);
  const Bytes16 p2 = load16(p - 2);
  const Bytes16 p3 = load16(p - 3);
  const auto reached = (Bytes16)((p1 >= 0xC0) | (p2 >= 0xE0) | (p3 >= 0xF0));
  const auto continuation = (Bytes16)((c & 0xC0) == 0x80);
  auto faults = continuation ^ reached;
  faults |= (Bytes16)((c == 0xC0) | (c == 0xC1) | (c >= 0xF5));
  faults |= (Bytes16)(((p1 == 0xE0) & (c < 0xA0)) | ((p1 == 0xED) & (c > 0x9F)) |
                      ((p1 == 0xF0) & (c < 0x90)) | ((p1 == 0xF4) & (c > 0x8F)));
  return faults;
}

}  // namespace

// Every decrypted transcript and note passes through here, so it avoids what makes a decoder slow on mixed
// Korean and Latin text: a branch on each sequence's length, and each step waiting for the previous one to
// find where the next sequence starts. Instead every byte is judged on its own, with the three before it,
// sixteen at a time: it must be a continuation byte exactly when one of those is a lead byte whose
// sequence reaches it; it is none of the bytes that never occur; after E0, ED, F0 and F4 it lies in the
// range that rules out overlong forms, surrogates and code points above U+10FFFF. Three zero bytes after
// the end catch a text that ends inside a sequence. It accepts exactly what U8_NEXT accepts.
bool is_valid_utf8(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return true;  // an empty view may have no data at all, which memcpy must never see
  Bytes16 faults = {};
  std::size_t i = 0;
  if (n >= 16) {
    unsigned char head[3 + 16] = {};  // nothing before the start
    std::memcpy(head + 3, b, 16);
    faults |= utf8_faults(head + 3);
    for (i = 16; i + 16 <= n; i += 16) faults |= utf8_faults(b + i);
  }
  // The rest (under sixteen bytes) with the three before it and zero bytes after.
  unsigned char tail[3 + 32] = {};
  const std::size_t before = std::min<std::size_t>(i, 3);
  std::memcpy(tail + 3 - before, b + i - before, before + (n - i));
  faults |= utf8_faults(tail + 3);
  faults |= utf8_faults(tail + 3 + 16);
  std::uint64_t lanes[2];
  std::memcpy(lanes, &faults, sizeof lanes);
  return (lanes[0] | lanes[1]) == 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    const std::int32_t c = next(text, j);
    if (c < 0 || !properties::is_white_space(static_cast<char32_t>(c))) break;
    begin = j;
  }
  return text.substr(begin);
}

// Backwards over whole white-space characters only: each is one, two or three bytes (none lies above
// U+FFFF), so the last character is looked at where it can start, as U8_PREV would find it.
std::string_view trim_end(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len;
    if (b[end - 1] < 0x80) {
      len = 1;
    } else if (end >= 2 && b[end - 2] >= 0xC2 && b[end - 2] <= 0xDF) {
      len = 2;
    } else if (end >= 3 && b[end - 3] >= 0xE0 && b[end - 3] <= 0xEF) {
      len = 3;
    } else {
      break;
    }
    std::size_t i = end - len;
    const std::int32_t c = next(text, i);
    if (i != end || c < 0 || !properties::is_white_space(static_cast<char32_t>(c))) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string trim(std::string_view text) { return std::string(trim_end(trim_start(text))); }

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next(text, i);
  return n;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next(text, i);
  return std::string(text.substr(0, i));
}

bool fits_latin1(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::int32_t c = next(text, i);
    if (c < 0 || c > 0xFF) return false;
  }
  return true;
}

std::optional<std::string> to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::size_t kPiece = 64 * 1024;
  if (!to_latin1_pieces(text, kPiece, [&out](std::string_view bytes) { out.append(bytes); }))
    return std::nullopt;
  return out;
}

bool to_latin1_pieces(std::string_view text, std::size_t piece,
                      const std::function<void(std::string_view)>& put) {
  // Checked whole first, so that nothing is passed on for a text that cannot be turned.
  if (!fits_latin1(text)) return false;
  if (piece == 0) piece = 1;
  std::string buf;
  buf.reserve(std::min(piece, text.size()));
  for (std::size_t i = 0; i < text.size();) {
    buf.push_back(static_cast<char>(next(text, i)));
    if (buf.size() == piece) {
      put(buf);
      buf.clear();
    }
  }
  if (!buf.empty()) put(buf);
  return true;
}

std::optional<long long> decimal_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (std::size_t i = 0; i < digits.size();) {
    const std::int32_t c = next(digits, i);
    const int digit = c < 0 ? -1 : properties::digit_value(static_cast<char32_t>(c));
    if (digit < 0) return std::nullopt;
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kivo::unicode
