#include "platform/unicode.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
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

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    UChar32 c = next(text, j);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = j;
  }
  std::size_t end = text.size();
  while (end > begin) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), pos, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(pos);
  }
  return std::string(text.substr(begin, end - begin));
}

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
