// The ACL is read and written through the same calls as Windows Explorer's Security tab.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "file_access.h"
#include "platform/windows_text.h"

namespace kivo::testing {
namespace {

// The process user's SID, as text.
std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string text;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    LPSTR s = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &s)) {
      text = s;
      LocalFree(s);
    }
  }
  CloseHandle(token);
  return text;
}

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  DWORD error = ERROR_SUCCESS;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

void read_descriptor(const std::filesystem::path& path, Descriptor& d) {
  std::wstring name = path.wstring();
  d.error = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &d.dacl, nullptr, &d.sd);
}

// Whether the file system keeps the ACL a file is made with. Wine 8 does not: it keeps Unix permission bits
// and shows an ACL made from them (the owner and SYSTEM, never protected). There the check is the narrower
// one that still tells a fault: no one but the user, SYSTEM and the Administrators is let in.
bool keeps_given_acls() {
  static const bool keeps = [] {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return true;
    const std::filesystem::path probe =
        std::filesystem::path(dir) / ("kivo-acl-probe-" + std::to_string(GetCurrentProcessId()));
    const std::wstring sddl = L"D:P(A;;FA;;;" + windows::widen(user_sid()) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return true;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return true;
    CloseHandle(h);  // what an open file shows may be what it was opened with, not what was kept
    Descriptor d;
    read_descriptor(probe, d);
    DeleteFileW(probe.c_str());
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return d.error != ERROR_SUCCESS ||
           (GetSecurityDescriptorControl(d.sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0);
  }();
  return keeps;
}

}  // namespace

::testing::AssertionResult is_owner_only(const std::filesystem::path& path) {
  Descriptor d;
  read_descriptor(path, d);
  if (d.error != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << path << ": its ACL cannot be read (error " << d.error << ")";
  }
  if (d.dacl == nullptr) return ::testing::AssertionFailure() << path << " has no ACL: everyone may use it";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(d.sd, &control, &revision);
  // Unprotected, the entries the folder passes down would be added as soon as anything touched the ACL.
  const bool strict = keeps_given_acls();
  if (strict && (control & SE_DACL_PROTECTED) == 0) {
    return ::testing::AssertionFailure() << path << " takes its folder's ACL: " << access_of(path);
  }
  const std::string self = user_sid();
  for (DWORD i = 0; i < d.dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(d.dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    LPSTR text = nullptr;
    std::string sid;
    if (ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &text)) {
      sid = text;
      LocalFree(text);
    }
    if (!strict && (sid == "S-1-5-18" || sid == "S-1-5-32-544")) continue;  // SYSTEM, Administrators
    if (sid != self) {
      return ::testing::AssertionFailure()
             << path << " lets " << sid << " in: " << access_of(path) << " (user " << self
             << (strict ? "" : "; ACLs shown as the file's mode") << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

void open_to_others(const std::filesystem::path& path) {
  const bool dir = std::filesystem::is_directory(path);
  const std::wstring sddl = std::wstring(L"D:") + (dir ? L"(A;OICI;FA;;;" : L"(A;;FA;;;") +
                            windows::widen(user_sid()) + (dir ? L")(A;OICI;FR;;;WD)" : L")(A;;FR;;;WD)");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    ADD_FAILURE() << "cannot make an open ACL";
    return;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = path.wstring();
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) ADD_FAILURE() << "cannot open " << path << " to others (error " << rc << ")";
}

std::string open_to_others_in_words() { return "ACL lets S-1-1-0 read it"; }

std::string access_of(const std::filesystem::path& path) {
  Descriptor d;
  read_descriptor(path, d);
  if (d.error != ERROR_SUCCESS) return "none";
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(d.sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return "unreadable";
  }
  std::string out = windows::narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace kivo::testing
