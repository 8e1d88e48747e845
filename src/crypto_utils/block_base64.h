// Url-safe base64 (RFC 4648 section 5) over caller-owned buffers, a run of whole groups at a time, so that a
// large Fernet token can be encoded or decoded piece by piece straight into its final buffer while the
// bytes are still in cache. Same alphabet and strictness as kivo::base64::encode_url/decode_url, which
// remain the codec for everything that is not streamed. Pure functions; any thread.
#pragma once

#include <cstddef>

namespace kivo::crypto::block_base64 {

// Writes the 4*n/3 characters of `n` bytes; `n` must be a multiple of 3.
void encode_groups(const unsigned char* in, std::size_t n, char* out);

// Writes the final group of 0, 1 or 2 remaining bytes with "=" padding; returns the characters written
// (0 or 4).
std::size_t encode_tail(const unsigned char* in, std::size_t n, char* out);

// Writes the 3*n/4 bytes of `n` characters, which must be a multiple of 4 and hold no padding. Returns
// false when any character is outside the url-safe alphabet ("=" included); `out` then holds garbage.
bool decode_groups(const char* in, std::size_t n, unsigned char* out);

// Decodes one final group of 4 characters that ends in `pad` (1 or 2) "=" characters into its 3 - pad
// bytes. Returns false when the group is not of that form.
bool decode_padded_group(const char* in, std::size_t pad, unsigned char* out);

}  // namespace kivo::crypto::block_base64
