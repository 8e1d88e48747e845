#include "platform/unicode_properties.h"
#include "platform/unicode_tables.h"

namespace kivo::unicode::properties {

bool is_white_space(char32_t c) noexcept { return tables::is_white_space(c); }

int digit_value(char32_t c) noexcept { return tables::digit_value(c); }

}  // namespace kivo::unicode::properties
