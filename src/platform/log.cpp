#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/unicode.h"

namespace kivo::log {
namespace {
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by write_mutex().
std::vector<std::shared_ptr<Sink>>& sinks() {
  static std::vector<std::shared_ptr<Sink>> all;
  return all;
}

void write(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(write_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  for (const std::shared_ptr<Sink>& sink : sinks()) sink->write(text);
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::atomic<bool> patient_text_shown{true};
}  // namespace

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(write_mutex());
  sinks().push_back(std::move(sink));
}

void remove_sinks() {
  std::vector<std::shared_ptr<Sink>> gone;
  std::lock_guard lock(write_mutex());
  gone.swap(sinks());
}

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

void show_patient_text(bool shown) { patient_text_shown.store(shown, std::memory_order_relaxed); }

std::string patient_text(std::string_view text) {
  if (patient_text_shown.load(std::memory_order_relaxed)) return client_value(text);
  return "[patient text, " + std::to_string(unicode::length(text)) + " characters]";
}

}  // namespace kivo::log
