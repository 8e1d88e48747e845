// Unicode character data for where the system offers no library for it (the Windows build): the
// White_Space property and the decimal digits (General_Category Nd), as of Unicode 15.0. Both change
// rarely; a test on the POSIX builds checks these tables against ICU for every code point. Constants only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace kivo::unicode::tables {

inline constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Every script's decimal digits are ten consecutive code points, 0 to 9: each entry is a zero.
inline constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

constexpr bool is_white_space(char32_t c) {
  return std::binary_search(kWhiteSpace.begin(), kWhiteSpace.end(), c);
}

// 0 to 9 for a decimal digit, -1 for anything else.
constexpr int digit_value(char32_t c) {
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return -1;
  const char32_t zero = *(it - 1);
  return c - zero <= 9 ? static_cast<int>(c - zero) : -1;
}

}  // namespace kivo::unicode::tables
