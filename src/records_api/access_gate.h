// The access gate, the first step of every record-view route: it demands an Authorization header and has
// the cloud service confirm the token, remembering each confirmation for 60 seconds (counted from the
// confirmation, not from the last use) in the token cache. The gate writes no log lines.
//
// One gate serves the whole process; `_require_auth` is called from many request threads at once. The
// cloud check runs with no lock held, so two requests with the same uncached token may both ask the cloud
// service; the later outcome stays in the cache.
#pragma once

#include <memory>
#include <optional>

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
  const std::shared_ptr<cloud::TokenChecker> checker_;
  const std::shared_ptr<const Clock> clock_;
  TokenCache _token_cache;
};

}  // namespace kivo::records_api
