// The stored JSON text form on arbitrary values. The first input byte picks the source of the value: the
// rest read as JSON text by the server's reader for peers (which refuses deep nesting), or as MessagePack, which also
// yields binary values, invalid UTF-8 and floats that JSON text cannot hold. The written text always reads
// back as JSON, is valid UTF-8 (ASCII only when asked for), and a value from JSON text reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/unicode.h"

using kivo::Json;

namespace {

bool ascii_only(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool has_nonfinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (has_nonfinite(e)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  const bool from_text = data[0] % 2 == 0;
  // MessagePack nests one level per byte, and the library's own reader recurses per level: short inputs
  // only, so the depth stays that of what the server reads (text through parse_json).
  if (!from_text && n > 200) return 0;
  const Json value = from_text ? kivo::parse_json(std::string_view(reinterpret_cast<const char*>(rest), n), false)
                               : Json::from_msgpack(rest, rest + n, true, false);
  if (value.is_discarded()) return 0;

  for (bool ascii : {true, false}) {
    const std::string text = kivo::python_json(value, ascii);
    if (ascii && !ascii_only(text)) std::abort();
    if (!kivo::unicode::is_valid_utf8(text)) std::abort();
    // NaN and infinities are written as Python does, which JSON readers other than Python's refuse.
    if (has_nonfinite(value)) continue;
    const Json back = Json::parse(text, nullptr, false);
    if (back.is_discarded()) std::abort();
    if (from_text && back != value) std::abort();
  }
  return 0;
}
