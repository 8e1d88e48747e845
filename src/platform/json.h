// JSON values and the text forms the system writes.
//
// `Json` keeps object keys in the order they were received. Binary values (Socket.IO attachments) are
// `Json::binary_t`, held in a ByteBuffer (an attachment is moved in as it was received, never copied).
// `python_json` writes the text form the stored JSON columns and files use: ", " between elements, ": "
// after keys, keys in their order, and optionally every non-ASCII character as a \u escape (UTF-16
// surrogate pairs above U+FFFF). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_buffer.h"

namespace kivo {

using Json =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                         double, std::allocator, nlohmann::adl_serializer, ByteBuffer>;

// A field is "given" when present and not null, false, zero, or an empty text, list, map or binary.
bool is_given(const Json& value);

// What parse_json makes of an integer literal beyond the 64-bit range: a floating-point number (the
// library's reading, for values this server reads itself), or the whole number exactly as written (for
// values it passes on or stores for the app, whose JSON keeps whole numbers of any size).
enum class BigWholeNumbers { kAsFloat, kExact };

// A text from a peer read as JSON, with lists and maps nested at most `kMaxJsonDepth` deep: copying,
// comparing or writing out a value recurses once per level, so a deeper one (a few hundred kilobytes of
// brackets) would exhaust a thread's stack. A deeper text counts as not JSON. Throws what Json::parse
// throws, and std::invalid_argument for the depth; with `allow_exceptions` false, gives a discarded value
// for both instead.
inline constexpr int kMaxJsonDepth = 512;
Json parse_json(std::string_view text, bool allow_exceptions = true,
                BigWholeNumbers big_whole_numbers = BigWholeNumbers::kAsFloat);

// A whole number beyond the 64-bit range (and within the floating-point range, past which the library
// refuses a literal as it refuses any number it cannot hold), held exactly: its decimal digits (with a
// leading "-" when negative) in a binary value of subtype kBigWholeNumberSubtype. No JSON text and no
// Socket.IO attachment makes a binary value with a subtype, so nothing a peer sends can pass for one.
// python_json and the Socket.IO writer write it as the bare number; is_given counts it as given (it is never
// zero).
inline constexpr std::uint64_t kBigWholeNumberSubtype = 0x6b69766f;
Json big_whole_number(std::string_view digits);
// The digits of such a number; nothing for every other value.
std::optional<std::string_view> big_whole_number_digits(const Json& value);
// A binary value that is bytes (an attachment), not such a number.
bool is_bytes(const Json& value);

// The value, or null when there is none.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Looks up `key` in `object`; null when `object` is not an object or has no such key.
const Json& field(const Json& object, const std::string& key);
// The same lookup in an object the caller may change (to move a value out of it); null when absent.
Json* mutable_field(Json& object, const std::string& key);

// The text form described above. Binary values are written as a list of byte values.
// Invalid UTF-8 in texts is replaced by U+FFFD rather than failing.
std::string python_json(const Json& value, bool ensure_ascii);

// The same text made piece by piece as it is read, so that a request body built from large texts (a SOAP
// request's transcript and context sent to the cloud) is never held a second time as text. The texts of a
// map are written in parts; its other values, and a value that is not a map, whole. `value` must outlive
// the stream unchanged. One thread at a time.
class PythonJsonStream {
 public:
  PythonJsonStream(const Json& value, bool ensure_ascii);
  // Up to `max` next characters into `out`; how many, 0 only at the end.
  std::size_t read(char* out, std::size_t max);
  // The length of the whole text, counted by making it once.
  static std::uint64_t size_of(const Json& value, bool ensure_ascii);

 private:
  void produce();

  const Json& value_;
  const bool ascii_;
  Json::const_iterator member_;
  bool started_ = false;
  bool done_ = false;
  const std::string* text_ = nullptr;  // the member text being written, from text_at_
  std::size_t text_at_ = 0;
  std::string pending_;  // written, not yet read
  std::size_t pending_at_ = 0;
};

}  // namespace kivo
