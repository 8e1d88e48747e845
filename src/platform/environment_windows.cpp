#include <cstdlib>

#include "platform/environment.h"
#include "platform/windows_text.h"

namespace kivo::env {

std::optional<std::string> get(const std::string& name) {
  const wchar_t* value = _wgetenv(windows::widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return windows::narrow(value);
}

void set(const std::string& name, const std::string& value) {
  // The C runtime's copy (read by _wgetenv) and the process's own (read by child processes) both.
  const std::wstring wide_name = windows::widen(name);
  const std::wstring wide_value = windows::widen(value);
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void unset(const std::string& name) {
  // An empty value is how the C runtime is told to remove a variable.
  const std::wstring wide_name = windows::widen(name);
  _wputenv_s(wide_name.c_str(), L"");
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

}  // namespace kivo::env
