// One Engine.IO session (the Node server calls it a socket): its id, its current transport (long-polling
// or WebSocket), the write buffer, the heartbeat (the server pings every ping interval and ends the session
// when no pong comes within the ping timeout), and the upgrade from polling to WebSocket (probe ping/pong,
// then the upgrade packet; meanwhile a held poll is answered with noop so the client can pause polling).
//
// Threads: everything but the Connection interface (send, close) runs on the session's strand; the server
// posts requests and upgrades onto it. The session keeps itself alive while timers or transports refer to
// it, and tells the server when it has ended so the server forgets its id.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/message.h"
#include "platform/socketio/engine_server.h"
#include "platform/socketio/polling_transport.h"
#include "platform/socketio/websocket_transport.h"

namespace kivo::sio::engine {

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // `opened_by`: the OS user at the other end of the connection that opened it.
  Session(std::string sid, Strand strand, const Options& options, PeerUser opened_by,
          std::function<void(const std::string&)> on_ended);

  // On the strand: opens the session on the handshake GET, whose answer carries the open packet.
  void open_polling(const http::Request& request, Reply reply, const ConnectionHandler& on_connection);
  // On the strand: opens the session on an accepted WebSocket (a handshake without sid).
  void open_websocket(std::shared_ptr<WebSocketTransport> ws, const ConnectionHandler& on_connection);
  // Any thread: a polling GET or POST carrying this session's id, to be handled on the strand. A POST that
  // arrives while a body is being handed on is taken up by that turn as soon as the body is done, instead
  // of waiting its turn on the strand behind the receivers' flushes.
  void receive(http::Request request, Reply reply);
  // On the strand: a polling GET or POST carrying this session's id.
  void handle_request(http::Request request, Reply reply);
  // On the strand: an accepted WebSocket carrying this session's id, which may become its transport.
  void handle_upgrade(std::shared_ptr<WebSocketTransport> ws);
  // On the strand: ends the session at once.
  void shutdown(const std::string& reason);

  const std::string& id() const override { return sid_; }
  void send(std::vector<OutPacket> packets) override;
  void send_text(std::shared_ptr<const std::string> text) override;
  void close() override;
  void hold_reading() override;
  void release_reading() override;
  bool reading_held() const override { return holds_.load() > 0; }
  Strand strand() const override { return strand_; }
  bool from_this_user() const override { return from_this_user_; }
  // Any thread: whether a later request or transport from `peer` may carry this session's id. A session
  // of this user's takes none from another user, so no one else can ride on what it was trusted with.
  bool takes_from(const ConnectionPeer* peer) const {
    return !from_this_user_ || (peer && peer->is_this_user());
  }

 private:
  enum class Kind { kPolling, kWebSocket };

  // A polling POST being handed on, packet by packet; a large body is checked, and each large packet
  // decoded, on the offload thread while the strand serves other sessions.
  struct PostJob {
    std::string body;
    Reply reply;
    Headers headers;
    std::size_t pos = 0;
    bool answered = false;
  };
  void start_post(const std::shared_ptr<PostJob>& job);
  void post_checked(const std::shared_ptr<PostJob>& job, bool valid);
  // Hands on the rest of the body (hand_on) as one turn, whose receivers' flushes go to another thread.
  void continue_post(const std::shared_ptr<PostJob>& job);
  void hand_on(const std::shared_ptr<PostJob>& job);
  // Handles up to `most` of the POSTs that arrived during the turn, then lets the strand have the rest.
  void take_arrivals(int most);
  // handle_request, ending the session when what the request needs cannot be had. `answered`: a POST
  // that answer_arrival answered already.
  void handle_request_guarded(http::Request request, Reply reply, bool answered = false);
  void handle_request(http::Request request, Reply reply, bool answered);
  // On the strand, while a body is handed on: a small, well-formed POST that arrived meanwhile is answered
  // now rather than once its turn comes (it still waits its turn to be handed on), so that its client
  // sends the next body while this one's packets are still being relayed.
  void answer_arrival();
  bool deliver_posted(InPacket packet);
  // A packet's text in a body: a message goes to the listener without being copied out of the body.
  bool deliver_posted(std::string_view part);
  void finish_post(const std::shared_ptr<PostJob>& job);

  void open(const ConnectionHandler& on_connection);
  void on_packet(InPacket packet);
  // What any packet received does to the heartbeat. False once the session has ended.
  bool on_traffic(bool is_pong);
  void queue(std::vector<OutPacket> packets);
  void flush();
  void flush_outbox();
  // Caller holds outbox_mutex_: makes sure one flush of the outbox is on its way to the strand.
  void schedule_flush();
  void end(const std::string& reason, bool graceful);
  WebSocketTransport::Handlers serving_handlers();

  void schedule_ping();
  void start_pong_timer();
  void on_probe_packet(const std::shared_ptr<WebSocketTransport>& ws, InPacket packet);
  void finish_upgrade();
  void cancel_upgrade();
  void noop_tick();
  // On the strand: brings the transports in line with the holds (reading paused or resumed).
  void apply_holds();

  const std::string sid_;
  const bool from_this_user_;
  Strand strand_;
  const Options options_;
  std::function<void(const std::string&)> on_ended_;
  std::shared_ptr<Listener> listener_;

  Kind kind_ = Kind::kPolling;
  bool ended_ = false;
  PollingTransport polling_;
  std::vector<OutPacket> write_buffer_;  // waiting for a poll; always empty on WebSocket
  std::uint64_t write_buffer_bytes_ = 0;
  std::shared_ptr<WebSocketTransport> ws_;

  std::shared_ptr<WebSocketTransport> probe_;  // WebSocket being upgraded to
  bool probed_ = false;

  // Timers: a handler acts only when its generation is still current (a cancelled wait may already be
  // queued).
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer pong_timer_;
  boost::asio::steady_timer upgrade_timer_;
  boost::asio::steady_timer noop_timer_;
  unsigned ping_gen_ = 0, pong_gen_ = 0, upgrade_gen_ = 0, noop_gen_ = 0;
  bool awaiting_pong_ = false;
  bool pong_refreshed_ = false;

  // Packets queued from other threads, moved to the strand by one posted flush at a time.
  std::mutex outbox_mutex_;
  std::vector<OutPacket> outbox_;
  bool flush_posted_ = false;
  std::size_t outbox_room_ = 0;  // on the strand: what the next emptied outbox is given room for
  bool closed_ = false;
  bool post_running_ = false;   // a POST is being handed on (polling clients send one at a time)
  bool post_answered_ = false;  // ... and was answered already, so the client may send the next one
  std::deque<std::shared_ptr<PostJob>> next_posts_;  // those next ones, waiting their turn (at most two)

  // POSTs that arrived while a body was being handed on (see receive).
  struct Arrival {
    http::Request request;
    Reply reply;
    bool answered = false;  // by answer_arrival
  };
  std::mutex arrivals_mutex_;
  bool arrivals_open_ = false;  // a turn is under way that takes up arrivals
  std::vector<Arrival> arrivals_;
  bool taking_arrivals_ = false;  // on the strand: take_arrivals is running further out

  // Reading held by the layer above: a WebSocket reads no more frames; a polling POST delivers no further
  // packet and is not answered (so its client sends no next one) until released.
  std::atomic<int> holds_{0};
  bool held_ = false;                   // what the strand last applied
  std::shared_ptr<PostJob> held_post_;  // the POST waiting for the release
};

}  // namespace kivo::sio::engine
