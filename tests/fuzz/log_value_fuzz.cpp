// Client values in log lines on arbitrary bytes: the result is one line (no line end or other control
// character, no U+2028/2029), valid UTF-8, of bounded length, and unchanged when there was nothing to do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string out = kivo::log::client_value(value);
  if (!kivo::unicode::is_valid_utf8(out)) std::abort();
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F) std::abort();
  if (out.find("\xC2\x85") != std::string::npos || out.find("\xE2\x80\xA8") != std::string::npos ||
      out.find("\xE2\x80\xA9") != std::string::npos)
    std::abort();
  // At most six bytes of escape per character kept, and the note.
  if (out.size() > kivo::log::kClientValueMax * 6 + 40) std::abort();
  bool plain =
      kivo::unicode::is_valid_utf8(value) && kivo::unicode::length(value) <= kivo::log::kClientValueMax;
  for (unsigned char c : value) plain = plain && c >= 0x20 && c != 0x7F;
  if (plain && value.find("\xC2\x85") == std::string_view::npos && out != value) {
    // Only C1 controls and the two separators are escaped in valid text without C0 controls.
    bool c1_or_separator = false;
    for (std::size_t i = 0; i + 1 < value.size(); ++i) {
      const auto a = static_cast<unsigned char>(value[i]), b = static_cast<unsigned char>(value[i + 1]);
      c1_or_separator |= a == 0xC2 && b >= 0x80 && b <= 0x9F;
      c1_or_separator |= a == 0xE2 && b == 0x80 && i + 2 < value.size() &&
                         (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                          static_cast<unsigned char>(value[i + 2]) == 0xA9);
    }
    if (!c1_or_separator) std::abort();
  }
  return 0;
}
