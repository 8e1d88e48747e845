// The long-polling transport of one Engine.IO session: at most one held GET (answered when packets are
// waiting, which is how the server pushes), and the answers of the transport's HTTP exchanges.
//
// Threads: owned by its session and used only on the session's strand. The held reply may be called
// from that strand; the HTTP server writes it on its own threads.
#pragma once

#include <functional>
#include <vector>

#include "platform/http/message.h"
#include "platform/socketio/cors.h"
#include "platform/socketio/engine_packet.h"

namespace kivo::sio::engine {

using Reply = std::function<void(http::Response)>;

class PollingTransport {
 public:
  // True while a GET is held, i.e. packets can be pushed now.
  bool writable() const { return static_cast<bool>(held_); }

  // Holds a GET until `send`. The caller checked that none is held.
  void hold(Reply reply, Headers headers);

  // Answers the held GET with `packets` as one payload.
  void send(const std::vector<OutPacket>& packets);

  // Answers the held GET, if any, with a single packet of `type` (noop when upgrading, close when closing).
  void release(PacketType type);

  static http::Response ok_response(Headers headers);
  static http::Response error_response(int status, int code, Headers headers);

 private:
  Reply held_;
  Headers held_headers_;
};

// Engine.IO's error codes on HTTP answers.
enum ErrorCode : int {
  kUnknownTransport = 0,
  kUnknownSid = 1,
  kBadHandshakeMethod = 2,
  kBadRequest = 3,
  kForbidden = 4,
  kUnsupportedProtocolVersion = 5,
};

}  // namespace kivo::sio::engine
