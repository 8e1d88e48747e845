#include "platform/socketio/polling_transport.h"

#include <utility>

namespace kivo::sio::engine {

namespace {

const char* error_message(int code) {
  switch (code) {
    case kUnknownTransport:
      return "Transport unknown";
    case kUnknownSid:
      return "Session ID unknown";
    case kBadHandshakeMethod:
      return "Bad handshake method";
    case kBadRequest:
      return "Bad request";
    case kForbidden:
      return "Forbidden";
    case kUnsupportedProtocolVersion:
      return "Unsupported protocol version";
  }
  return "Bad request";
}

}  // namespace

void PollingTransport::hold(Reply reply, Headers headers) {
  held_ = std::move(reply);
  held_headers_ = std::move(headers);
}

void PollingTransport::send(const std::vector<OutPacket>& packets) {
  if (!held_) return;
  http::Response r;
  r.status = 200;
  r.content_type = "text/plain; charset=UTF-8";
  r.body = encode_payload(packets);
  r.headers = std::move(held_headers_);
  r.headers.emplace_back("Cache-Control", "no-store");
  Reply reply = std::move(held_);
  held_ = nullptr;
  held_headers_.clear();
  reply(std::move(r));
}

void PollingTransport::release(PacketType type) {
  if (!held_) return;
  send({OutPacket::control(type)});
}

http::Response PollingTransport::ok_response(Headers headers) {
  http::Response r;
  r.status = 200;
  r.content_type = "text/html";
  r.body = "ok";
  r.headers = std::move(headers);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response PollingTransport::error_response(int status, int code, Headers headers) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = error_message(code);
  http::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  r.headers = std::move(headers);
  return r;
}

}  // namespace kivo::sio::engine
