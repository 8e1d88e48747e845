#include "platform/unicode.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kivo::unicode {
namespace {

// Reads the code point at `i`, advancing `i`; a negative value for an invalid sequence (one byte consumed).
UChar32 next(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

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
    UChar32 c = next(text, j);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = j;
  }
  return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, pos, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(pos);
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
    const UChar32 c = next(text, i);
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
    const UChar32 c = next(digits, i);
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const int digit = u_charDigitValue(c);
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(from_utf8(pattern), 0, where, status));
  if (U_FAILURE(status) || !compiled->pattern) {
    throw std::invalid_argument("invalid regular expression: " + std::string(pattern) + " (" +
                                u_errorName(status) + ")");
  }
  compiled_ = std::move(compiled);
}

std::optional<std::vector<std::optional<std::string>>> Regex::search(std::string_view text) const {
  if (!is_valid_utf8(text)) return std::nullopt;
  const icu::UnicodeString input = from_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
    if (matcher->start(g, status) < 0) {
      groups.emplace_back();
    } else {
      groups.emplace_back(to_utf8(matcher->group(g, status)));
    }
  }
  if (U_FAILURE(status)) return std::nullopt;
  return groups;
}

std::vector<std::string> Regex::find_all(std::string_view text) const {
  std::vector<std::string> out;
  if (!is_valid_utf8(text)) return out;
  const icu::UnicodeString input = from_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  while (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status))
    out.push_back(to_utf8(matcher->group(status)));
  return out;
}

}  // namespace kivo::unicode
