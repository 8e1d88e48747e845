#include "records_api/access_gate.h"

#include <stdexcept>
#include <utility>

namespace kivo::records_api {
namespace {

http::Response refusal(const char* message) { return http::Response::json(401, Json{{"error", message}}); }

}  // namespace

AccessGate::AccessGate(std::shared_ptr<cloud::TokenChecker> checker, std::shared_ptr<const Clock> clock)
    : checker_(std::move(checker)), clock_(std::move(clock)) {
  if (!checker_ || !clock_) throw std::invalid_argument("AccessGate needs a token checker and a clock");
}

std::optional<http::Response> AccessGate::_require_auth(const http::Request& request) {
  const std::optional<std::string> header = request.header("Authorization");
  // A value of blanks only is not empty: the cloud service decides about it.
  if (!header || header->empty()) return refusal(LOGIN_REQUIRED_MESSAGE);
  const std::string& token = *header;

  // Read once: an acceptance is stamped with the time this request began, not with the answer's.
  const double now = clock_->now();

  if (auto accepted = _token_cache.accepted_at(token); accepted && now - *accepted < TOKEN_CACHE_SECONDS) {
    return std::nullopt;
  }

  const cloud::Result check = checker_->check_token(token);
  if (check.busy()) {
    // Nothing was asked: the token is neither confirmed nor refused, so its cache entry stays as it was
    // and the caller is told to come back rather than to log in again.
    return http::Response::json(503, Json{{"error", CLOUD_BUSY_MESSAGE}});
  }
  if (!check.answered() || check.status() == 401) {
    _token_cache.remove(token);
    return refusal(SESSION_EXPIRED_MESSAGE);
  }
  // Any other status, errors of the service included, counts as acceptance.
  _token_cache.set_accepted(token, now);
  return std::nullopt;
}

}  // namespace kivo::records_api
