// Unicode text helpers over UTF-8 strings, on ICU: White_Space trimming (the ideographic space included),
// code-point counts and prefixes, UTF-8 validation, and the Latin-1 view of texts (one byte per code
// point up to U+00FF). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::unicode {

bool is_valid_utf8(std::string_view text);

// Removes characters with the Unicode White_Space property from both ends. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);

// Number of code points; invalid bytes count one each.
std::size_t length(std::string_view text);

// The first `count` code points of `text`.
std::string prefix(std::string_view text, std::size_t count);

// Each code point of `text` as one byte; nothing when a code point is above U+00FF or the text is not UTF-8.
std::optional<std::string> to_latin1(std::string_view text);

}  // namespace kivo::unicode
