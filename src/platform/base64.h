// Base64 in the standard and the url-safe alphabets (RFC 4648), with padding on encode.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);

// Strict decoders: the length must be a multiple of 4, padding only at the end, no other characters.
// Return nothing on any violation.
std::optional<std::string> decode(std::string_view text);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace kivo::base64
