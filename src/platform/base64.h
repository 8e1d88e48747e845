// Base64 in the standard and the url-safe alphabets (RFC 4648), with padding on encode. One codec: the
// string functions are built on the block functions below, which work over caller-owned buffers a run of
// whole groups at a time, so that a large Fernet token can be encoded or decoded piece by piece straight
// into its final buffer while the bytes are still in cache.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base64 {

enum class Alphabet { kStandard, kUrl };

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);

// Strict decoders: the length must be a multiple of 4, padding only at the end, no other characters.
// Return nothing on any violation.
std::optional<std::string> decode(std::string_view text);
std::optional<std::string> decode_url(std::string_view text);

// Block functions, same strictness as the string functions.

// Writes the 4*n/3 characters of `n` bytes; `n` must be a multiple of 3.
void encode_groups(Alphabet alphabet, const unsigned char* in, std::size_t n, char* out);

// Writes the final group of 0, 1 or 2 remaining bytes with "=" padding; returns the characters written
// (0 or 4).
std::size_t encode_tail(Alphabet alphabet, const unsigned char* in, std::size_t n, char* out);

// Writes the 3*n/4 bytes of `n` characters, which must be a multiple of 4 and hold no padding. Returns
// false when any character is outside the alphabet ("=" included); `out` then holds garbage.
bool decode_groups(Alphabet alphabet, const char* in, std::size_t n, unsigned char* out);

// Decodes one final group of 4 characters that ends in `pad` (1 or 2) "=" characters into its 3 - pad
// bytes. Returns false when the group is not of that form.
bool decode_padded_group(Alphabet alphabet, const char* in, std::size_t pad, unsigned char* out);

}  // namespace kivo::base64
