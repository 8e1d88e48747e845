// Data for the Fernet tests: bytes of any size that differ with the size, and a token made by the streaming
// writer in pieces of a given size. For the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto_utils/fernet.h"

namespace kivo::crypto {

inline std::string bytes_of_size(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x12345678u ^ static_cast<std::uint32_t>(n);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The token of `data` made by a TokenWriter fed in pieces of `split` bytes, and the largest piece its sink
// got.
inline std::pair<std::string, std::size_t> streamed(const std::string& data, std::size_t split,
                                                    const std::string& key) {
  std::string token;
  std::size_t largest = 0;
  TokenWriter writer(key, [&](std::string_view chars) {
    EXPECT_FALSE(chars.empty());
    largest = std::max(largest, chars.size());
    token.append(chars);
  });
  for (std::size_t at = 0; at < data.size(); at += split)
    writer.update(std::string_view(data).substr(at, split));
  writer.finish();
  return {token, largest};
}

}  // namespace kivo::crypto
