// The TCP table of the system (GetExtendedTcpTable) names the process that owns each connection; the
// peer's connection is the row whose local end is our remote end and whose remote end is ours. That
// process's user is read from its token and compared with ours. A process we may not open (another user's,
// usually) counts as another user.
//
// Wine's table names process 0 as the owner of every connection. Under Wine (and only there), a connection
// is looked up where Wine itself runs: the host kernel's socket table (/proc/net/tcp, tcp6) gives the Unix
// user of the peer's socket, compared with this process's own Unix user from /proc/self/status. What
// cannot be read there goes to the table, which still counts a connection it names no owner for as
// nobody known.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/peer_user.h"
#include "platform/proc_net_tcp.h"
#include "platform/windows_tcp_table.h"

namespace kivo {
namespace {

using tcp = boost::asio::ip::tcp;

std::optional<DWORD> owner_v4(const tcp::endpoint& peer_end, const tcp::endpoint& our_end) {
  const auto buffer = windows::tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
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

std::optional<DWORD> owner_v6(const tcp::endpoint& peer_end, const tcp::endpoint& our_end) {
  const auto buffer = windows::tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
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

// Wine's ntdll exports its version; Windows' does not.
bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The text of a file of the Unix host Wine runs on, through the DOS name Wine gives its Unix path (the Z:
// drive, or \\?\unix\ where there is none).
std::optional<std::string> read_host_file(const char* unix_path) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  static const ToDos to_dos = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC f = kernel32 ? GetProcAddress(kernel32, "wine_get_dos_file_name") : nullptr;
    return reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(f));
  }();
  if (to_dos == nullptr) return std::nullopt;
  WCHAR* dos = to_dos(unix_path);
  if (dos == nullptr) return std::nullopt;
  HANDLE file = CreateFileW(dos, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HeapFree(GetProcessHeap(), 0, dos);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0)
    text.append(buffer, got);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> host_owner(const tcp::endpoint& socket_end, const tcp::endpoint& other_end) {
  const auto table = read_host_file(socket_end.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return std::nullopt;
  return proc_net::socket_owner(*table, socket_end, other_end);
}

// The peer's user as the host sees it, for a process under Wine. A v4 client of a dual-stack socket holds
// a v4 socket, a v6 client one with the mapped addresses.
PeerUser host_peer_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  static const std::optional<std::uint32_t> ours = [] {
    const auto status = read_host_file("/proc/self/status");
    return status ? proc_net::effective_uid_in_status(*status) : std::nullopt;
  }();
  if (!ours) return PeerUser::kUnknown;
  const tcp::endpoint peer_end = proc_net::plain(remote), our_end = proc_net::plain(local);
  if (peer_end.address().is_v4() != our_end.address().is_v4()) return PeerUser::kUnknown;
  std::optional<std::uint32_t> theirs = host_owner(peer_end, our_end);
  if (!theirs && peer_end.address().is_v4() && remote.address().is_v6())
    theirs = host_owner(proc_net::mapped(peer_end), proc_net::mapped(our_end));
  if (!theirs) return PeerUser::kUnknown;
  return *theirs == *ours ? PeerUser::kThisUser : PeerUser::kOtherUser;
}

}  // namespace

PeerUser find_peer_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  // Under Wine the host's table is asked first: it is the kernel's own answer, and Wine builds its TCP
  // table in a driver process that takes longer the more connections are open (tens of milliseconds per
  // call with a hundred), only to name no owner.
  if (under_wine()) {
    const PeerUser user = host_peer_user(local, remote);
    if (user != PeerUser::kUnknown) return user;
  }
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
