#include <unicode/uchar.h>

#include "platform/unicode_properties.h"

namespace kivo::unicode::properties {

bool is_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

int digit_value(char32_t c) noexcept {
  const auto u = static_cast<UChar32>(c);
  return u_charType(u) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(u) : -1;
}

}  // namespace kivo::unicode::properties
