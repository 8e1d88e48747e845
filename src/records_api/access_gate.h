// The access gate, the first step of every record-view route: it demands an Authorization header and has
// the cloud service confirm the token, remembering each confirmation for 60 seconds (counted from the
// confirmation, not from the last use) in the token cache. Only a 2xx answer confirms a token: any other
// status, like a check that could not be made, refuses it, so an outage of the cloud service never lets in
// a token that the service did not accept. The gate writes no log lines.
//
// One gate serves the whole process; `_require_auth` is called from many request threads at once. The
// cloud check runs with no lock held. One check per token is under way at a time: requests with a token
// whose check is running wait for that check and take its outcome, so a burst of requests with one token
// (a record view opening its audio parts as the minute runs out) costs the cloud service one call.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cloud/token_checker.h"
#include "platform/clock.h"
#include "platform/http/message.h"
#include "records_api/token_cache.h"

namespace kivo::records_api {

inline constexpr double TOKEN_CACHE_SECONDS = 60.0;

inline constexpr const char* LOGIN_REQUIRED_MESSAGE = "로그인이 필요합니다.";
inline constexpr const char* SESSION_EXPIRED_MESSAGE = "세션이 만료되었습니다.";
// When the cloud client has as many token checks under way and waiting as it allows (503).
inline constexpr const char* CLOUD_BUSY_MESSAGE =
    "요청이 많아 처리하지 못했습니다. 잠시 후 다시 시도해 주세요.";

class AccessGate {
 public:
  AccessGate(std::shared_ptr<cloud::TokenChecker> checker, std::shared_ptr<const Clock> clock);

  // Nothing when the caller may go on; otherwise the refusal (401 with {"error": ...}, or 503 when the
  // cloud client was too busy to ask), which the route sends back as its own answer and does nothing else.
  std::optional<http::Response> _require_auth(const http::Request& request);

  const TokenCache& token_cache() const noexcept { return _token_cache; }

 private:
  // A check under way: its outcome, published once, for the requests that wait on it.
  struct Flight {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<http::Response> outcome;
  };

  std::optional<http::Response> check_with_cloud(const std::string& token, double now);
  void finish(const std::string& token, const std::shared_ptr<Flight>& flight,
              std::optional<http::Response> outcome);

  const std::shared_ptr<cloud::TokenChecker> checker_;
  const std::shared_ptr<const Clock> clock_;
  TokenCache _token_cache{TOKEN_CACHE_SECONDS};
  // Guards flights_ only, never held with the cache's lock or across a check.
  std::mutex flights_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kivo::records_api
