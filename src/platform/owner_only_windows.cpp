// An owner-only ACL (platform/windows_security.h) in place of the permission bits.
#include <system_error>

#include "platform/owner_only.h"
#include "platform/windows_security.h"
#include "platform/windows_text.h"

namespace kivo::platform {

int create_owner_only_directory(const std::filesystem::path& dir) {
  windows::OwnerOnly owner(true);
  if (CreateDirectoryW(dir.c_str(), owner.get())) return 0;
  return windows::errno_of(GetLastError());
}

Tightening make_owner_only(const std::filesystem::path& path) {
  Tightening result;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      result.error = std::generic_category().message(windows::errno_of(error));
    }
    return result;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return result;  // a link's target is not ours to change
  const std::optional<std::string> others = windows::others_access(path);
  if (!others) return result;
  const DWORD rc = windows::set_owner_only(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (rc == ERROR_SUCCESS) {
    result.changed = true;
    result.before = *others;
  } else {
    result.error = std::generic_category().message(windows::errno_of(rc));
  }
  return result;
}

}  // namespace kivo::platform
