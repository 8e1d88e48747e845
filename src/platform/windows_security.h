// Owner-only access on Windows, for the Windows forms of the platform pieces: an ACL of its own, not
// inherited from the folder, that grants the process's user alone full access (the Windows form of mode
// 0600 and 0700), and the look at a file's ACL for access granted to anyone else. SYSTEM and the
// Administrators reach every file whatever its ACL, as root does on POSIX systems, so the look leaves them
// out. Any thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::windows {

// The security attributes that make a new file (or directory, whose ACL then passes to what is made in
// it) owner-only.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool directory);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null when the user's SID cannot be read: the folder's ACL applies then, as a umask would.
  SECURITY_ATTRIBUTES* get() { return acl_ != nullptr ? &attributes_ : nullptr; }
  PACL acl() const { return acl_; }

 private:
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Puts the owner-only ACL on the existing file or directory `path`; ERROR_SUCCESS or the Windows error.
DWORD set_owner_only(const std::filesystem::path& path, bool directory);

// Who else may read `path`, in words ("ACL lets S-1-5-32-545 read it"); nothing when no one else may, or
// when it cannot be told.
std::optional<std::string> others_access(const std::filesystem::path& path);

}  // namespace kivo::windows
