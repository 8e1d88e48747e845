#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/home_directory.h"

namespace kivo {

std::filesystem::path home_directory() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return std::filesystem::path(profile);
  }
  PWSTR folder = nullptr;
  std::filesystem::path home;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) home = folder;
  CoTaskMemFree(folder);
  return home;
}

}  // namespace kivo
