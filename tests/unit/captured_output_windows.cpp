// The capture's handle was opened for writing only, so the file is opened afresh by its name.
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "captured_output.h"

namespace kivo::testing {

std::string captured_so_far() {
  const HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
  if (out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK) return {};
  std::wstring name(MAX_PATH, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(out, name.data(), static_cast<DWORD>(name.size()), 0);
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  std::ifstream in(std::filesystem::path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kivo::testing
