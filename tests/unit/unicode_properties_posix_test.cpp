// The Windows build's own Unicode data and UTF-8 decoder agree with ICU, which the POSIX builds use: the
// tables for every code point, the decoder for every sequence of up to four bytes that matters (each lead
// byte with each second byte, then the third and fourth bytes at the edges of the trail range).
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include "platform/unicode.h"
#include "platform/unicode_tables.h"

namespace kivo::unicode {
namespace {

TEST(UnicodeTables, WhiteSpaceAndDigitsMatchIcuForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<char32_t>(c);
    ASSERT_EQ(tables::is_white_space(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
        << std::hex << c;
    const int icu_digit = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
    ASSERT_EQ(tables::digit_value(cp), icu_digit) << std::hex << c;
  }
}

// Decodes `bytes` whole with both and compares every step: the code point (or -1) and where it ended.
void expect_same_steps(const std::string& bytes) {
  std::size_t ours = 0;
  int32_t theirs = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  while (theirs < n) {
    UChar32 expected;
    U8_NEXT(b, theirs, n, expected);
    const std::int32_t got = next_code_point(bytes, ours);
    ASSERT_EQ(got, expected < 0 ? -1 : expected) << "at byte " << theirs;
    ASSERT_EQ(ours, static_cast<std::size_t>(theirs));
  }
}

TEST(UnicodeTables, DecoderStepsAsIcuDoesOverIllFormedInput) {
  const unsigned edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                            0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  for (unsigned lead = 0; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      std::string s{static_cast<char>(lead), static_cast<char>(second)};
      expect_same_steps(s);
      for (unsigned third : edges) {
        for (unsigned fourth : edges) {
          expect_same_steps(s + static_cast<char>(third) + static_cast<char>(fourth));
        }
        expect_same_steps(s + static_cast<char>(third));
      }
    }
  }
}

}  // namespace
}  // namespace kivo::unicode
