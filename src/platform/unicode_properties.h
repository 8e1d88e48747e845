// The two character properties the Unicode helpers ask about, from ICU where the system has it
// (unicode_properties_posix.cpp) or from our own tables (unicode_properties_portable.cpp). For unicode.cpp
// and the regular expressions only. Pure functions; any thread.
#pragma once

namespace kivo::unicode::properties {

bool is_white_space(char32_t c) noexcept;
// 0 to 9 for a decimal digit of any script (General_Category Nd), -1 for anything else.
int digit_value(char32_t c) noexcept;

}  // namespace kivo::unicode::properties
