// The server's settings: the three cloud-service URLs and the SOAP request time limit, read once during
// start-up from the process environment (after the .env files were loaded) and read-only afterwards.
//
// Reading is a pure function of an environment lookup, so every derivation rule can be checked without
// touching the process environment. Any thread; the start-up thread is the only caller in the server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::server {

// Looks up an environment variable: its value (possibly empty) when set, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);

inline constexpr std::string_view kDefaultNextApiUrl = "http://127.0.0.1:3000/api/corvana/soap";
inline constexpr std::chrono::seconds kDefaultSoapTimeout{180};

struct Settings {
  std::string next_api_url;                                 // NEXT_API_URL: SOAP writing
  std::string insight_query_api_url;                        // INSIGHT_QUERY_API_URL: query parsing
  std::string auth_me_url;                                  // AUTH_ME_URL: access-token check
  std::chrono::seconds soap_timeout = kDefaultSoapTimeout;  // SOAP_TIMEOUT_SECONDS
};

// NEXT_API_URL exactly as set (white space and emptiness kept), else the loopback default.
std::string read_next_api_url(const EnvLookup& env);

// INSIGHT_QUERY_API_URL trimmed; when unset or blank, `next_api_url` cut before its last "/" (the whole
// value when it holds none) followed by "/insight-query".
std::string read_insight_query_api_url(const EnvLookup& env, std::string_view next_api_url);

// AUTH_ME_URL trimmed; when unset or blank, `next_api_url` before its last "/api/" followed by
// "/api/auth/me", or `default_origin` followed by "/api/auth/me" when it holds no "/api/".
std::string read_auth_me_url(const EnvLookup& env, std::string_view next_api_url,
                             std::string_view default_origin = KIVO_CLOUD_DEFAULT_ORIGIN);

// SOAP_TIMEOUT_SECONDS: a whole number of seconds from 1 to 86400 (white space around it allowed); an
// unset, blank or unusable value gives the default, so a typo cannot turn the limit off.
std::chrono::seconds read_soap_timeout(const EnvLookup& env);

// KIVO_LOG_PATIENT_TEXT: "1" (white space around it allowed) lets an installed server's log carry the
// patient text that it otherwise replaces by its length; any other value, or none, does not.
bool read_log_patient_text(const EnvLookup& env);

// All of the above.
Settings read_settings(const EnvLookup& env, std::string_view default_origin = KIVO_CLOUD_DEFAULT_ORIGIN);

// The settings the server runs with: those of read_settings, each judged at start, so that a value that
// cannot work is reported once instead of failing a clinician's request later. A cloud URL that the cloud
// client cannot use (cloud::url_problem) is replaced: NEXT_API_URL by its trimmed value when that is
// usable, else by the loopback default; INSIGHT_QUERY_API_URL and AUTH_ME_URL, set or derived, by what
// the NEXT_API_URL in use derives, else by what the default derives. A set SOAP_TIMEOUT_SECONDS that
// read_soap_timeout cannot take gives the default. `problems` holds one log line for each replaced value,
// naming it and what is used instead.
struct CheckedSettings {
  Settings settings;
  std::vector<std::string> problems;
};
CheckedSettings read_checked_settings(const EnvLookup& env,
                                      std::string_view default_origin = KIVO_CLOUD_DEFAULT_ORIGIN);

// Whether any of the three cloud URLs lies on `origin` (scheme and host, no path), e.g. the build's
// placeholder origin, where no cloud service answers.
bool uses_origin(const Settings& settings, std::string_view origin);

}  // namespace kivo::server
