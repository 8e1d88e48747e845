// The Linux form of find_peer_user. Both ends of a loopback connection are sockets of this host: the
// peer's socket is the one whose local end is our remote end and whose remote end is our local end, and
// the kernel records the user that made it. The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag)
// find that one socket by its addresses; /proc/net/tcp lists the same sockets for kernels without them.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.h"
#include "platform/peer_user.h"
#include "platform/proc_net_tcp.h"

namespace kivo {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

using proc_net::mapped;
using proc_net::plain;

// A socket no process holds (TIME_WAIT, an orphan waiting for its last packets) is reported with the user 0
// and no inode; a listener that happens to hold the peer's port is not the peer either.
bool held_by_a_process(unsigned state, unsigned long inode) {
  return inode != 0 && state != TCP_TIME_WAIT && state != TCP_LISTEN;
}

void copy_address(const address& a, __be32 (&to)[4]) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(to, bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(to, bytes.data(), bytes.size());
  }
}

bool same_address(const address& a, const __be32 (&raw)[4]) {
  __be32 expected[4] = {};
  copy_address(a, expected);
  return std::memcmp(expected, raw, a.is_v4() ? 4 : 16) == 0;
}

// What the socket diagnostics said about one socket.
struct DiagAnswer {
  bool asked = false;  // false: they could not be asked here
  std::optional<uid_t> owner;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Looks up the one socket with local end `socket_end` and remote end `other_end` (not a dump of all).
DiagAnswer ask_sock_diag(const tcp::endpoint& socket_end, const tcp::endpoint& other_end) {
  const int family = socket_end.address().is_v4() ? AF_INET : AF_INET6;
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return {};
  const timeval limit{1, 0};  // the kernel answers at once; never wait on it for long
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(socket_end.port());
  request.body.id.idiag_dport = htons(other_end.port());
  copy_address(socket_end.address(), request.body.id.idiag_src);
  copy_address(other_end.address(), request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return {};

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (got <= 0) return {};
  auto left = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return {true, std::nullopt};  // no such socket on this host
      return {};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    const bool is_it = m->idiag_family == family && ntohs(m->id.idiag_sport) == socket_end.port() &&
                       ntohs(m->id.idiag_dport) == other_end.port() &&
                       same_address(socket_end.address(), m->id.idiag_src) &&
                       same_address(other_end.address(), m->id.idiag_dst);
    if (!is_it || !held_by_a_process(m->idiag_state, m->idiag_inode)) return {true, std::nullopt};
    return {true, m->idiag_uid};
  }
  return {};
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<uid_t> owner(const tcp::endpoint& socket_end, const tcp::endpoint& other_end, bool& asked) {
  if (const DiagAnswer answer = ask_sock_diag(socket_end, other_end); answer.asked) {
    asked = true;
    return answer.owner;
  }
  const auto table = read_text(socket_end.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return std::nullopt;
  asked = true;
  return proc_net::socket_owner(*table, socket_end, other_end);
}

}  // namespace

PeerUser find_peer_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  // The peer's socket: its local end is our remote end. A v4 client of a dual-stack socket holds a v4
  // socket, a v6 client one with the mapped addresses.
  const tcp::endpoint peer_end = plain(remote), our_end = plain(local);
  if (peer_end.address().is_v4() != our_end.address().is_v4()) return PeerUser::kUnknown;
  bool asked = false;
  std::optional<uid_t> uid = owner(peer_end, our_end, asked);
  if (!uid && peer_end.address().is_v4() && remote.address().is_v6())
    uid = owner(mapped(peer_end), mapped(our_end), asked);
  if (!asked) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      log::error(
          "[peer] cannot tell which OS user a connection comes from (no socket diagnostics, no "
          "/proc/net/tcp): "
          "no connection is given the trust token or trusted");
  }
  if (!uid) return PeerUser::kUnknown;
  return *uid == ::geteuid() ? PeerUser::kThisUser : PeerUser::kOtherUser;
}

}  // namespace kivo
