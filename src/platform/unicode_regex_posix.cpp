#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

#include "platform/unicode.h"

namespace kivo::unicode {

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
