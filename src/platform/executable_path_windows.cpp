#include <windows.h>

#include <string>

#include "platform/executable_path.h"

namespace kivo {

void remember_program_argument(const char*) {}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut short: the path is longer than the buffer
  }
}

}  // namespace kivo
