// The system's table of listening TCP sockets names each one's process.
#include "platform/port_holder.h"
#include "platform/windows_tcp_table.h"

namespace kivo::platform {

std::optional<long> port_holder(std::uint16_t port) {
  const auto buffer = windows::tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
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

}  // namespace kivo::platform
