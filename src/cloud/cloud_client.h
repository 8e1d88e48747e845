// The client of the cloud service: its three exchanges, each one HTTP request on libcurl with a time
// limit of its own and no retries. Token check: GET to the token-check URL. Query parsing: POST of
// {"query": ...}. SOAP writing: POST of {"transcript": ..., "context": ..., "language": ...}, keys in that
// order. Every answer, whatever its status, comes back as a Result with its status and body; what a status
// means is the caller's business. A transfer that fails comes back as a Result with the failure's text.
//
// Connections are kept open and reused between requests: a finished transfer returns its curl handle to a
// small pool. No lock is held while a transfer is under way, so threads may call at once; but a cloud that
// stops answering must not hold a thread per request, so at most `max_calls` transfers run at once and
// at most `max_waiting` more callers wait for one of them to finish (each no longer than its own time
// limit). A call beyond those is not sent: it comes back at once as Result::not_sent_busy(). Token checks
// have a budget of their own (`max_token_checks`, `max_token_check_waiting`) beside that of query parsing
// and SOAP writing: a SOAP note takes the cloud a minute, a token check a moment, and every record view
// needs one, so no number of waiting SOAP or query calls may leave a record view without its check.
// Construct during start-up; the first construction initialises libcurl for the process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cloud/result.h"
#include "cloud/token_checker.h"
#include "platform/json.h"

namespace kivo::cloud {

inline constexpr int DEFAULT_SOAP_TIMEOUT_SECONDS = 180;

struct CloudConfig {
  std::string next_api_url;           // SOAP writing
  std::string insight_query_api_url;  // query parsing
  std::string auth_me_url;            // token check
  std::chrono::milliseconds token_check_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds query_timeout = std::chrono::seconds(10);
  // The SOAP writing request gets a limit too: without one a hung cloud would hold a request thread
  // forever. A value that is not positive is taken as the default.
  std::chrono::milliseconds soap_timeout = std::chrono::seconds(DEFAULT_SOAP_TIMEOUT_SECONDS);
  std::size_t max_calls = 16;                // query parsing and SOAP writing: transfers under way at once
  std::size_t max_waiting = 16;              // callers waiting for one of them
  std::size_t max_token_checks = 16;         // token checks under way at once
  std::size_t max_token_check_waiting = 16;  // token checks waiting for one of them
};

// Initialises libcurl for the process, once; later calls do nothing. CloudClient's constructor calls it;
// start-up may call it earlier, while it is still the only thread.
void global_init();

class CloudClient final : public TokenChecker {
 public:
  explicit CloudClient(CloudConfig config);
  ~CloudClient() override;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // Token check: GET to `auth_me_url` with `authorization` as the Authorization header.
  Result check_token(const std::string& authorization) override;

  // Query parsing: POST of {"query": query} to `insight_query_api_url`, with the Authorization header
  // only when the caller sent one.
  Result parse_query(const std::string& query, const std::optional<std::string>& authorization);

  // SOAP writing: POST to `next_api_url`. `transcript` and `language` are sent as the caller gave them.
  // The values are taken (a caller moves them in) and the body is written as it is sent, so a transcript
  // or context of many megabytes is never held twice.
  Result write_soap(Json transcript, std::string context, Json language, const std::string& authorization);

  const CloudConfig& config() const noexcept { return config_; }

 private:
  class HandlePool;
  class Admission;

  const CloudConfig config_;
  std::unique_ptr<HandlePool> pool_;
  std::unique_ptr<Admission> admission_;              // query parsing and SOAP writing
  std::unique_ptr<Admission> token_check_admission_;  // token checks
};

}  // namespace kivo::cloud
