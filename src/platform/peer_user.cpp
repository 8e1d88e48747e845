#include "platform/peer_user.h"

namespace kivo {

std::shared_ptr<const ConnectionPeer> ConnectionPeer::of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code local_ec, remote_ec;
  auto local = socket.local_endpoint(local_ec);
  auto remote = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return known(PeerUser::kUnknown);
  return std::make_shared<ConnectionPeer>(std::move(local), std::move(remote));
}

std::shared_ptr<const ConnectionPeer> ConnectionPeer::known(PeerUser user) {
  auto peer =
      std::make_shared<ConnectionPeer>(boost::asio::ip::tcp::endpoint{}, boost::asio::ip::tcp::endpoint{});
  std::call_once(peer->asked_, [&] { peer->user_ = user; });
  return peer;
}

PeerUser ConnectionPeer::user() const {
  std::call_once(asked_, [this] { user_ = find_peer_user(local_, remote_); });
  return user_;
}

}  // namespace kivo
