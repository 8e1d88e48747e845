#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "platform/program_arguments.h"
#include "platform/windows_text.h"

namespace kivo {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return {argv, argv + argc};
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace kivo
