#include "platform/windows_tcp_table.h"

namespace kivo::windows {

std::optional<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    return buffer;
  }
  return std::nullopt;
}

}  // namespace kivo::windows
