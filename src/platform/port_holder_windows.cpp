// The system's table of listening TCP sockets names each one's process.
#include <winsock2.h>
// after winsock2.h
#include <iphlpapi.h>

#include <vector>

#include "platform/port_holder.h"

namespace kivo::platform {

std::optional<long> port_holder(std::uint16_t port) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (row.dwLocalAddr != loopback && row.dwLocalAddr != INADDR_ANY) continue;
      if (row.dwOwningPid == 0) return std::nullopt;  // not told (Wine lists none)
      return static_cast<long>(row.dwOwningPid);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kivo::platform
