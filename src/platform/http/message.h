// HTTP requests and responses as route handlers see them, independent of the Beast types underneath.
// Plain values; a handler may use them on any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // First value of the header `name` (case-insensitive), or nothing when the request has no such header.
  std::optional<std::string> header(std::string_view name) const;
  // First value of the query parameter `name`, or nothing.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers

  static Response json(int status, const Json& body);
  // A bare text body with the default text content type (text/html; charset=utf-8).
  static Response text(int status, std::string body);
  // A body of raw bytes with the given content type.
  static Response bytes(int status, std::string body, std::string content_type);

  Response& with_header(std::string name, std::string value);
};

}  // namespace kivo::http
