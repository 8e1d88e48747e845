// JSON values and the text forms the system writes.
//
// `Json` keeps object keys in the order they were received. Binary values (Socket.IO attachments) are
// `Json::binary_t`. `python_json` writes the text form the stored JSON columns and files use: ", " between
// elements, ": " after keys, keys in their order, and optionally every non-ASCII character as a \u escape
// (UTF-16 surrogate pairs above U+FFFF). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

using Json = nlohmann::ordered_json;

// A field is "given" when present and not null, false, zero, or an empty text, list, map or binary.
bool is_given(const Json& value);

// The value, or null when there is none.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Looks up `key` in `object`; null when `object` is not an object or has no such key.
const Json& field(const Json& object, const std::string& key);

// The deepest nesting of arrays and maps read from outside (request bodies, cloud answers, Socket.IO
// payloads). Writing, copying and comparing a value recurse once per level, so a deeper value could run a
// thread out of stack and end the process.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when the JSON text nests arrays or maps deeper than `limit` (brackets inside strings not counted).
bool nests_deeper_than(std::string_view text, std::size_t limit);

// `text` read as JSON; a discarded value when it is not JSON or nests deeper than kMaxJsonDepth. Never
// throws.
Json read_json(std::string_view text);

// The text form described above. Binary values are written as a list of byte values.
// Invalid UTF-8 in texts is replaced by U+FFFD rather than failing.
std::string python_json(const Json& value, bool ensure_ascii);

}  // namespace kivo
