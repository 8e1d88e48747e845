// UTF-8 <-> UTF-16 at the edge of the Windows API, for the Windows forms of the platform pieces only: the
// rest of the server speaks UTF-8, Windows' wide ("W") calls speak UTF-16. Invalid input becomes U+FFFD
// rather than an error. Any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kivo::windows {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// errno's value nearest to a Windows error code, for the platform calls that report errno values.
int errno_of(DWORD error) noexcept;

}  // namespace kivo::windows
