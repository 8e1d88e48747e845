// Which OS user is at the other end of an accepted loopback TCP connection: this process's own user (the
// clinician the server runs for) or another one (a second account on a shared clinic computer). Only
// connections of this user may be handed what proves trust, the bridge page's token and a trusted
// Socket.IO session; a peer that cannot be told is treated as another user.
//
// `find_peer_user` asks the operating system once; each system has its own form beside this header
// (peer_user_linux.cpp: the kernel's socket diagnostics, /proc/net/tcp when they cannot be had). A
// ConnectionPeer asks only when first needed and remembers the answer for its connection, so connections
// that never need it cost nothing and the ones that do cost one question.
//
// Threads: any. find_peer_user may block for one system call; ConnectionPeer's first answer waits for it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>

namespace kivo {

enum class PeerUser { kThisUser, kOtherUser, kUnknown };

// The OS user of the process that holds the other end of the connection from `remote` to `local` (both as
// this process sees them).
PeerUser find_peer_user(const boost::asio::ip::tcp::endpoint& local,
                        const boost::asio::ip::tcp::endpoint& remote);

class ConnectionPeer {
 public:
  ConnectionPeer(boost::asio::ip::tcp::endpoint local, boost::asio::ip::tcp::endpoint remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  // The peer of an accepted connection; a socket whose ends cannot be read is nobody known.
  static std::shared_ptr<const ConnectionPeer> of(const boost::asio::ip::tcp::socket& socket);
  // A peer whose user is already known (tests; transports that learn it another way).
  static std::shared_ptr<const ConnectionPeer> known(PeerUser user);

  PeerUser user() const;
  bool is_this_user() const { return user() == PeerUser::kThisUser; }

 private:
  boost::asio::ip::tcp::endpoint local_, remote_;
  mutable std::once_flag asked_;
  mutable PeerUser user_ = PeerUser::kUnknown;
};

}  // namespace kivo
