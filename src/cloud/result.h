// What one exchange with the cloud service came to: either the service answered (any status, with its
// body as received) or the exchange failed in transport (no connection, the time limit passed, a malformed
// URL, the client too busy to send it, ...), with the failure's text. Callers apply their own rules to each
// case. A plain value; any thread.
#pragma once

#include <string>
#include <utility>

namespace kivo::cloud {

class Result {
 public:
  static Result answer(int status, std::string body) { return Result(true, status, std::move(body), {}); }
  static Result failure(std::string error) { return Result(false, 0, {}, std::move(error)); }
  // Not sent at all: as many calls as the client allows are under way and waiting already.
  static Result not_sent_busy() {
    Result r(false, 0, {}, "too many cloud requests under way; not sent");
    r.busy_ = true;
    return r;
  }

  // True when the service answered; `status` and `body` are then set and `error` is empty.
  bool answered() const noexcept { return answered_; }
  // The HTTP status of the answer; 0 after a transport failure.
  int status() const noexcept { return status_; }
  // The answer's body bytes; empty after a transport failure.
  const std::string& body() const noexcept { return body_; }
  // The transport failure's text; empty when the service answered.
  const std::string& error() const noexcept { return error_; }
  // True for a failure that never left this process because the client was full (see CloudConfig).
  bool busy() const noexcept { return busy_; }

 private:
  Result(bool answered, int status, std::string body, std::string error)
      : answered_(answered), status_(status), body_(std::move(body)), error_(std::move(error)) {}

  bool answered_;
  bool busy_ = false;
  int status_;
  std::string body_;
  std::string error_;
};

}  // namespace kivo::cloud
