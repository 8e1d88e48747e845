// HTTP requests and responses as route handlers see them, independent of the Beast types underneath.
// Plain values; a handler may use them on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_budget.h"
#include "platform/json.h"
#include "platform/peer_user.h"

namespace kivo::http {

struct Request {
  std::string method;                                        // upper case, e.g. "GET"
  std::string target;                                        // as received: path and query
  std::string path;                                          // percent-decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // percent-decoded, in order received
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::map<std::string, std::string> params;  // path parameters by name; <int:x> values are ASCII digits
  // Who sent it: the OS user at the other end of its connection. Null (nobody known) when the request
  // came from no connection.
  std::shared_ptr<const ConnectionPeer> peer;

  // Whether its connection is one of a process of the OS user this server runs as.
  bool from_this_user() const { return peer && peer->is_this_user(); }

  // The request's share of the server's incoming budget: what its body took while it arrived, held until
  // the request is destroyed, and what a handler adds for its working memory. Null outside the server.
  std::shared_ptr<ByteBudget::Lease> memory;
  // Set by the server once the client has closed its connection: nobody is left to hear the answer, and
  // long work for it may stop. Null outside the server.
  std::shared_ptr<const std::atomic<bool>> client_gone;

  // First value of the header `name` (case-insensitive), or nothing when the request has no such header.
  std::optional<std::string> header(std::string_view name) const;
  // First value of the query parameter `name`, or nothing.
  std::optional<std::string> query_param(std::string_view name) const;

  // Sets the request's share of the incoming budget to `bytes` in all: more as a handler's working memory
  // grows (false when the budget cannot cover it, which the handler answers with 503), less once it has
  // let go of some (a body it has parsed). Always true outside the server.
  bool hold_memory(std::uint64_t bytes) const;
  // The share held now (0 outside the server).
  std::uint64_t memory_held() const { return memory ? memory->held() : 0; }
  // True once the client has gone.
  bool abandoned() const { return client_gone && client_gone->load(std::memory_order_relaxed); }
};

// A body produced piece by piece while the client takes it (a recording deciphered from its file), so
// that an answer of any size costs two pieces of memory (one being sent while the next is read). The
// server calls `read` on a worker thread, one call at a time, until it has `size` bytes; what `read`
// throws ends the answer (the connection closes once what was read before has gone out, and the client
// sees it cut short).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `max` next bytes into `out`; how many were written, 0 only at the end.
  virtual std::size_t read(char* out, std::size_t max) = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::shared_ptr<BodySource> source;                        // when set, the body instead of `body`

  static Response json(int status, const Json& body);
  // A bare text body with the default text content type (text/html; charset=utf-8).
  static Response text(int status, std::string body);
  // A body of raw bytes with the given content type.
  static Response bytes(int status, std::string body, std::string content_type);
  // A body read from `source` as it is sent.
  static Response streamed(int status, std::shared_ptr<BodySource> source, std::string content_type);

  Response& with_header(std::string name, std::string value);
};

}  // namespace kivo::http
