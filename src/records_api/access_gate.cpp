#include "records_api/access_gate.h"

#include <stdexcept>
#include <utility>

namespace kivo::records_api {
namespace {

http::Response refusal(const char* message) { return http::Response::json(401, Json{{"error", message}}); }

bool fresh(const std::optional<double>& accepted, double now) {
  return accepted && now - *accepted < TOKEN_CACHE_SECONDS;
}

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
  if (fresh(_token_cache.accepted_at(token), now)) return std::nullopt;

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mutex_);
    auto [it, added] = flights_.try_emplace(token);
    if (added) it->second = std::make_shared<Flight>();
    flight = it->second;
    leader = added;
  }
  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->done_cv.wait(lock, [&] { return flight->done; });
    return flight->outcome;
  }

  // A check that ended between this request's cache lookup and its flight lookup has left its outcome in
  // the cache already; an acceptance there needs no second call.
  if (fresh(_token_cache.accepted_at(token), now)) {
    finish(token, flight, std::nullopt);
    return std::nullopt;
  }
  std::optional<http::Response> outcome;
  try {
    outcome = check_with_cloud(token, now);
  } catch (...) {
    // The waiting requests must not wait for ever; for them this is a check that could not be made.
    finish(token, flight, refusal(SESSION_EXPIRED_MESSAGE));
    throw;
  }
  finish(token, flight, outcome);
  return outcome;
}

std::optional<http::Response> AccessGate::check_with_cloud(const std::string& token, double now) {
  const cloud::Result check = checker_->check_token(token);
  if (check.busy()) {
    // Nothing was asked: the token is neither confirmed nor refused, so its cache entry stays as it was
    // and the caller is told to come back rather than to log in again.
    return http::Response::json(503, Json{{"error", CLOUD_BUSY_MESSAGE}});
  }
  if (check.answered() && check.status() >= 200 && check.status() < 300) {
    _token_cache.set_accepted(token, now, clock_->now());
    return std::nullopt;
  }
  // A 401, any other status (the service failing, a proxy's error page) and a check that could not be
  // completed: the service has not vouched for the token.
  _token_cache.remove(token);
  return refusal(SESSION_EXPIRED_MESSAGE);
}

void AccessGate::finish(const std::string& token, const std::shared_ptr<Flight>& flight,
                        std::optional<http::Response> outcome) {
  // The cache holds the outcome already, so a request that misses the flight from here on finds it there.
  {
    std::lock_guard lock(flights_mutex_);
    flights_.erase(token);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = std::move(outcome);
    flight->done = true;
  }
  flight->done_cv.notify_all();
}

}  // namespace kivo::records_api
