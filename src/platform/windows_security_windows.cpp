#include "platform/windows_security.h"
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace kivo::windows {
namespace {

// The process user's SID, read once.
PSID user_sid() {
  static const std::vector<unsigned char> token_user = [] {
    std::vector<unsigned char> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
  }();
  if (token_user.empty()) return nullptr;
  return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

bool same_sid(PSID a, const char* text) {
  PSID b = nullptr;
  if (!ConvertStringSidToSidA(text, &b)) return false;
  const bool same = EqualSid(a, b);
  LocalFree(b);
  return same;
}

}  // namespace

OwnerOnly::OwnerOnly(bool directory) {
  PSID sid = user_sid();
  if (sid == nullptr) return;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = directory ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  if (SetEntriesInAclW(1, &access, nullptr, &acl_) != ERROR_SUCCESS) {
    acl_ = nullptr;
    return;
  }
  InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE);
  // Protected: the folder's inheritable entries are not added.
  SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (acl_ != nullptr) LocalFree(acl_);
}

DWORD set_owner_only(const std::filesystem::path& path, bool directory) {
  OwnerOnly owner(directory);
  if (owner.acl() == nullptr) return ERROR_INVALID_SID;
  std::wstring name = path.wstring();
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, owner.acl(), nullptr);
}

std::optional<std::string> others_access(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  if (dacl == nullptr) return std::string("no ACL: everyone may read it");
  PSID self = user_sid();
  std::vector<std::string> others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &ace->SidStart;
    if ((ace->Mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) == 0) continue;
    if (self != nullptr && EqualSid(sid, self)) continue;
    if (same_sid(sid, "S-1-5-18") || same_sid(sid, "S-1-5-32-544")) continue;  // SYSTEM, Administrators
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(sid, &text)) {
      others.emplace_back(text);
      LocalFree(text);
    }
  }
  if (others.empty()) return std::nullopt;
  std::string how = "ACL lets ";
  for (std::size_t i = 0; i < others.size(); ++i) how += (i ? ", " : "") + others[i];
  return how + " read it";
}

}  // namespace kivo::windows
