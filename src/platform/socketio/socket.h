// One Socket.IO connection: a client's membership of one namespace, with its own id. It holds the gate
// that keeps its events waiting until its connect handler has run, bounds how many of its events are on
// the worker pool at once (the rest wait here, in order, so one connection's flood cannot fill the pool's
// queue ahead of everybody else), and makes sure its disconnect handler runs once, after the connect
// handler and after every event it received has been handled, so a handler never sees its connection's
// disconnect before its own work is done (a registration finishing after the disconnect would otherwise
// leave state for a connection that is gone).
//
// What waits here is bounded the way the rest of the input is: once more than `EventBacklog::events` events
// or `EventBacklog::bytes` bytes wait (for the connect handler or for a place on the pool), the connection is
// asked to read no more from its client until the wait has fallen to half of both, so a client that sends
// faster than its handlers finish is slowed to their pace instead of piling its events up in memory.
//
// Threads: any. `admit` and `closed` come from the Engine.IO session's strand; `connect_finished` from the
// worker that ran the connect handler; the others from wherever an event was handled.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/socketio/engine_server.h"
#include "platform/socketio/parser.h"

namespace kivo::sio {

// How much of one socket's input may wait before reading from its connection is held.
struct EventBacklog {
  std::size_t events = 64;
  std::size_t bytes = 16 << 20;
};

class Socket {
 public:
  using Backlog = EventBacklog;

  Socket(std::string sid, std::string nsp, std::shared_ptr<engine::Connection> connection,
         std::size_t max_on_workers, Backlog backlog = {})
      : sid_(std::move(sid)),
        nsp_(std::move(nsp)),
        connection_(std::move(connection)),
        max_on_workers_(max_on_workers),
        backlog_(backlog) {}

  const std::string& sid() const { return sid_; }
  const std::string& nsp() const { return nsp_; }
  bool from_this_user() const { return connection_->from_this_user(); }

  // Queues an encoded packet (its text, then its attachments) on the connection.
  void send(const EncodedPacket& packet) const;

  // A received event. True when the caller should dispatch it now; otherwise it was dropped (the socket
  // closed) or kept until the connect handler has finished (then `connect_finished` hands it back).
  bool admit(Packet& packet);
  // The connect handler has finished: the events kept meanwhile, to dispatch now, in order. Call it again
  // after dispatching them, until it hands back none: only then does the socket take events directly.
  std::vector<Packet> connect_finished();
  // The socket closed; returns true when the caller should run the disconnect handler now (otherwise
  // `connect_finished` or the last `event_finished` reports it). Events after this are dropped.
  bool closed();
  // True when the connect handler has finished and the socket closed with no event left: the caller runs
  // the disconnect handler now. Call once after `connect_finished`.
  bool disconnect_due();
  // A dispatched event has been handled; returns true when the caller should run the disconnect handler now.
  bool event_finished();

  // The task of an admitted event of `bytes` that is to run on the worker pool. True when it may be posted
  // now; otherwise it was moved into this socket's own queue and comes back from `worker_finished`.
  using Task = std::function<void()>;
  bool to_workers(Task& task, std::size_t bytes);
  // A task of this socket that ran on the worker pool has finished: the next queued task to post, if any.
  std::optional<Task> worker_finished();

 private:
  // Whether the disconnect handler is due now; claims it so it runs once. Caller holds mutex_.
  bool take_disconnect();
  // Adds `events` and `bytes` (negative: removes) to what waits; returns +1 when reading from the
  // connection is to be held now, -1 when it is to be released, 0 otherwise. Caller holds mutex_.
  int wait_changed(long events, long long bytes);
  // Tells the connection what `wait_changed` returned. Called without mutex_.
  void apply(int hold) const;

  const std::string sid_;
  const std::string nsp_;
  const std::shared_ptr<engine::Connection> connection_;
  const std::size_t max_on_workers_;
  const Backlog backlog_;
  std::mutex mutex_;

  bool ready_ = false;
  bool closed_ = false;
  bool disconnect_taken_ = false;
  std::size_t running_ = 0;      // events admitted and not yet finished, queued ones included
  std::size_t on_workers_ = 0;   // events posted to the worker pool and not yet finished
  std::vector<Packet> waiting_;  // until the connect handler has finished
  struct Queued {
    Task task;
    std::size_t bytes;
  };
  std::deque<Queued> worker_queue_;  // waiting for a place on the worker pool
  std::size_t waiting_events_ = 0;   // in waiting_ and worker_queue_
  std::size_t waiting_bytes_ = 0;
  bool holding_ = false;  // reading from the connection is held on this socket's account
};

}  // namespace kivo::sio
