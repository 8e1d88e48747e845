// The system's TCP tables (GetExtendedTcpTable), for the Windows forms of the platform pieces that ask
// which process owns a connection or a listening socket. Any thread.
#pragma once

#include <winsock2.h>
// after winsock2.h
#include <iphlpapi.h>

#include <optional>
#include <vector>

namespace kivo::windows {

// The table of `kind` (TCP_TABLE_OWNER_PID_...) for the address family `family` (AF_INET, AF_INET6), as
// the bytes of its MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID; nothing when it cannot be read, or
// when it keeps outgrowing the buffer (connections coming faster than it is read).
std::optional<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind);

}  // namespace kivo::windows
