// One Socket.IO connection: a client's membership of one namespace, with its own id. It holds the gate
// that keeps its events waiting until its connect handler has run, and makes sure its disconnect handler
// runs once, after the connect handler and after every event it received has been handled, so a handler
// never sees its connection's disconnect before its own work is done (a registration finishing after the
// disconnect would otherwise leave state for a connection that is gone).
//
// Threads: `send` from any thread; `deliver` and `closed` from the Engine.IO session's strand;
// `connect_finished` from the worker that ran the connect handler; `event_finished` from the worker that
// handled a dispatched event.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socketio/engine_server.h"
#include "platform/socketio/parser.h"

namespace kivo::sio {

class Socket {
 public:
  Socket(std::string sid, std::string nsp, std::shared_ptr<engine::Connection> connection)
      : sid_(std::move(sid)), nsp_(std::move(nsp)), connection_(std::move(connection)) {}

  const std::string& sid() const { return sid_; }
  const std::string& nsp() const { return nsp_; }

  // Queues an encoded packet (its text, then its attachments) on the connection.
  void send(const EncodedPacket& packet) const;

  // Hands an event on to `dispatch` now, or once the connect handler has finished.
  void deliver(Packet packet, const std::function<void(Packet)>& dispatch);
  // The connect handler has finished: releases the waiting events to `dispatch`, and returns true when the
  // socket closed meanwhile (the caller then runs the disconnect handler).
  bool connect_finished(const std::function<void(Packet)>& dispatch);
  // The socket closed; returns true when the caller should run the disconnect handler now (otherwise
  // `connect_finished` or the last `event_finished` reports it). Events after this are dropped.
  bool closed();
  // A dispatched event has been handled; returns true when the caller should run the disconnect handler now.
  bool event_finished();

 private:
  const std::string sid_;
  const std::string nsp_;
  const std::shared_ptr<engine::Connection> connection_;
  std::mutex mutex_;
  // Whether the disconnect handler is due now; claims it so it runs once. Caller holds mutex_.
  bool take_disconnect();

  bool ready_ = false;
  bool closed_ = false;
  bool disconnect_taken_ = false;
  std::size_t running_ = 0;  // events dispatched and not yet finished
  std::vector<Packet> waiting_;
};

}  // namespace kivo::sio
