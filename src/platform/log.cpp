#include "platform/log.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/unicode.h"

namespace kivo::log {
namespace {
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

void write(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(write_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}
}  // namespace

void line(std::string_view text) { write(stdout, text); }
void error(std::string_view text) { write(stderr, text); }

std::string client_value(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  std::string out;
  out.reserve(std::min<std::size_t>(value.size(), kClientValueMax * 4));
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < value.size() && characters < kClientValueMax) {
    const std::size_t start = pos;
    const std::int32_t c = unicode::next_code_point(value, pos);
    ++characters;
    if (c < 0) {
      // Not UTF-8: every byte of the ill-formed sequence is shown as itself.
      for (std::size_t i = start; i < pos; ++i) append_hex(out, "\\x", bytes[i], 2);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      out.append(value.data() + start, pos - start);
    }
  }
  if (pos < value.size()) {
    const std::size_t total = characters + unicode::length(value.substr(pos));
    out += "… [" + std::to_string(total) + " characters]";
  }
  return out;
}

}  // namespace kivo::log
