#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log_file.h"
#include "platform/owner_only.h"

namespace kivo::log {
namespace {

std::string system_message(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace

std::FILE* open_private_append(const std::filesystem::path& path, std::string* error) {
  // Never through a reparse point (a link planted in the data directory); others may read the file while
  // it is written, and the rotation may rename it.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (error) *error = system_message(::GetLastError());
    return nullptr;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(handle);
    if (error) *error = "not a regular file";
    return nullptr;
  }
  // The data directory's owner-only access is inherited; a file made before is narrowed as well.
  if (const platform::Tightening t = platform::make_owner_only(path); !t.error.empty()) {
    ::CloseHandle(handle);
    if (error) *error = t.error;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    if (error) *error = "cannot open the file for writing";
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) {
    ::_close(fd);
    if (error) *error = std::strerror(errno);
  }
  return file;
}

std::string local_time_stamp(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  long millis =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  if (millis < 0) millis += 1000;
  std::tm local{};
  ::localtime_s(&local, &seconds);
  // strftime's %z gives the zone's name here, not its offset: the offset is the local time read as UTC,
  // less the time itself.
  std::tm as_utc = local;
  const long offset_minutes = static_cast<long>((::_mkgmtime(&as_utc) - seconds) / 60);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld %c%02ld%02ld", date, millis, offset_minutes < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return out;
}

}  // namespace kivo::log
