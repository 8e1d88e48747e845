// A named mutex of this user's session, named after the directory's final path (links resolved, case
// folded as NTFS compares names): no file in the directory, and the system drops it with the last handle,
// which the process's end closes in any way. The holder's process id is not told.
#include <windows.h>

#include <cwctype>
#include <functional>
#include <string>
#include <system_error>

#include "platform/data_dir_lock.h"
#include "platform/windows_text.h"

namespace kivo::platform {
namespace {

// Kernel handles keep to 32 bits (so 32-bit processes can share them), which fits DirectoryLock's int.
int to_int(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE to_handle(int h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (handle_ != 0) CloseHandle(to_handle(handle_));
}

LockAttempt lock_directory(const std::filesystem::path& dir) {
  LockAttempt attempt;
  HANDLE d = CreateFileW(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (d == INVALID_HANDLE_VALUE) {
    attempt.error = std::generic_category().message(windows::errno_of(GetLastError()));
    return attempt;
  }
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(d, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
  if (n >= final_path.size()) {
    final_path.resize(n + 1);
    n = GetFinalPathNameByHandleW(d, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
  }
  CloseHandle(d);
  final_path.resize(n < final_path.size() ? n : 0);
  if (final_path.empty()) final_path = std::filesystem::absolute(dir).wstring();
  for (wchar_t& c : final_path) c = static_cast<wchar_t>(std::towupper(c));
  // Names cannot hold backslashes; a hash of the path keeps them short and free of them.
  const std::size_t hash = std::hash<std::wstring>{}(final_path);
  const std::wstring name = L"Local\\kivo-data-dir-" + std::to_wstring(hash);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) {
    attempt.error = std::generic_category().message(windows::errno_of(GetLastError()));
    return attempt;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    attempt.in_use = true;
    return attempt;
  }
  attempt.lock = std::make_unique<DirectoryLock>(to_int(mutex));
  return attempt;
}

}  // namespace kivo::platform
