// The TCP table of the system (GetExtendedTcpTable) names the process that owns each connection; the
// peer's connection is the row whose local end is our remote end and whose remote end is ours. That
// process's user is read from its token and compared with ours. A process we may not open (another user's,
// usually) counts as another user.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/peer_user.h"

namespace kivo {
namespace {

using tcp = boost::asio::ip::tcp;

std::optional<DWORD> owner_v4(const tcp::endpoint& peer_end, const tcp::endpoint& our_end) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const auto peer_addr = htonl(peer_end.address().to_v4().to_uint());
    const auto our_addr = htonl(our_end.address().to_v4().to_uint());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwLocalAddr == peer_addr && ntohs(static_cast<u_short>(row.dwLocalPort)) == peer_end.port() &&
          row.dwRemoteAddr == our_addr && ntohs(static_cast<u_short>(row.dwRemotePort)) == our_end.port()) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<DWORD> owner_v6(const tcp::endpoint& peer_end, const tcp::endpoint& our_end) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    const auto peer_addr = peer_end.address().to_v6().to_bytes();
    const auto our_addr = our_end.address().to_v6().to_bytes();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(row.ucLocalAddr, peer_addr.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(row.dwLocalPort)) == peer_end.port() &&
          std::memcmp(row.ucRemoteAddr, our_addr.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == our_end.port()) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The user SID of a process's token, as bytes (empty when it cannot be read).
std::vector<unsigned char> user_of(HANDLE process) {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(s), static_cast<unsigned char*>(s) + GetLengthSid(s));
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

PeerUser find_peer_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  std::optional<DWORD> pid;
  if (remote.address().is_v4() && local.address().is_v4()) {
    pid = owner_v4(remote, local);
  } else if (remote.address().is_v6() && local.address().is_v6()) {
    pid = owner_v6(remote, local);
  }
  if (!pid || *pid == 0) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      log::error(
          "[peer] cannot tell which OS user a connection comes from (no owning process in the TCP "
          "table): such connections are not given the trust token or trusted");
    }
    return PeerUser::kUnknown;
  }
  if (*pid == GetCurrentProcessId()) return PeerUser::kThisUser;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (process == nullptr) return PeerUser::kOtherUser;
  const std::vector<unsigned char> theirs = user_of(process);
  CloseHandle(process);
  static const std::vector<unsigned char> ours = user_of(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return PeerUser::kUnknown;
  return theirs == ours ? PeerUser::kThisUser : PeerUser::kOtherUser;
}

}  // namespace kivo
