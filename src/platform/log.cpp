#include "platform/log.h"

#include <cstdio>
#include <mutex>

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
}  // namespace

void line(std::string_view text) { write(stdout, text); }
void error(std::string_view text) { write(stderr, text); }

}  // namespace kivo::log
