// Reading a text that holds a whole decimal number: white space (Unicode) allowed around it, an optional
// "+" or "-", then ASCII digits and nothing else, within the signed 64-bit range. Used for numbers that
// callers send as texts (a token's user id, a part index). Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.h"

namespace kivo::records_api {

// The number, or nothing when the text is not such a number (empty, a word, a fraction, out of range).
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A record id as an event carries it: a JSON integer, a number without a fraction, or a text read by
// parse_whole_number, within the signed 64-bit range. Nothing for anything else (a fraction, a boolean,
// null, a list or map, a number beyond 64 bits).
std::optional<std::int64_t> whole_number(const Json& value);

}  // namespace kivo::records_api
