#include "server/settings.h"

#include <charconv>
#include <cstdlib>

#include "cloud/url_check.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace kivo::server {
namespace {

// A trimmed value, or nothing when the variable is unset or holds only white space.
std::optional<std::string> trimmed_setting(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  std::string value = unicode::trim(*raw);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> parse_soap_timeout(const std::string& value) {
  long long seconds = 0;
  const char* first = value.data();
  const char* last = first + value.size();
  auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc() || end != last || seconds < 1 || seconds > 86400) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// One URL setting being judged: the first usable candidate is used; when the first candidate (the value
// as set or derived) is not usable, a problem line names it, why, and what is used instead.
std::string first_usable(const std::string& label, const std::vector<std::string>& candidates,
                         std::vector<std::string>& problems) {
  std::optional<std::string> first_problem = cloud::url_problem(candidates.front());
  if (!first_problem) return candidates.front();
  std::string used = candidates.back();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (!cloud::url_problem(candidates[i])) {
      used = candidates[i];
      break;
    }
  }
  problems.push_back("[Config] " + label + " \"" + log::client_value(candidates.front()) + "\" " +
                     *first_problem + ": using " + used + " instead");
  return used;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) { return env::get(name); }

std::string read_next_api_url(const EnvLookup& env) {
  std::optional<std::string> value = env("NEXT_API_URL");
  return value ? *value : std::string(kDefaultNextApiUrl);
}

std::string read_insight_query_api_url(const EnvLookup& env, std::string_view next_api_url) {
  if (auto value = trimmed_setting(env, "INSIGHT_QUERY_API_URL")) return *value;
  std::size_t slash = next_api_url.rfind('/');
  std::string_view base = slash == std::string_view::npos ? next_api_url : next_api_url.substr(0, slash);
  return std::string(base) + "/insight-query";
}

std::string read_auth_me_url(const EnvLookup& env, std::string_view next_api_url,
                             std::string_view default_origin) {
  if (auto value = trimmed_setting(env, "AUTH_ME_URL")) return *value;
  std::size_t api = next_api_url.rfind("/api/");
  std::string_view base = api == std::string_view::npos ? default_origin : next_api_url.substr(0, api);
  return std::string(base) + "/api/auth/me";
}

std::chrono::seconds read_soap_timeout(const EnvLookup& env) {
  std::optional<std::string> value = trimmed_setting(env, "SOAP_TIMEOUT_SECONDS");
  if (!value) return kDefaultSoapTimeout;
  return parse_soap_timeout(*value).value_or(kDefaultSoapTimeout);
}

bool read_log_patient_text(const EnvLookup& env) {
  return trimmed_setting(env, "KIVO_LOG_PATIENT_TEXT") == std::optional<std::string>("1");
}

Settings read_settings(const EnvLookup& env, std::string_view default_origin) {
  Settings settings;
  settings.next_api_url = read_next_api_url(env);
  settings.insight_query_api_url = read_insight_query_api_url(env, settings.next_api_url);
  settings.auth_me_url = read_auth_me_url(env, settings.next_api_url, default_origin);
  settings.soap_timeout = read_soap_timeout(env);
  return settings;
}

CheckedSettings read_checked_settings(const EnvLookup& env, std::string_view default_origin) {
  CheckedSettings checked;
  Settings& s = checked.settings;
  std::vector<std::string>& problems = checked.problems;
  const std::string default_next(kDefaultNextApiUrl);

  const std::string next = read_next_api_url(env);
  std::vector<std::string> next_candidates{next};
  if (std::string trimmed = unicode::trim(next); trimmed != next) next_candidates.push_back(trimmed);
  next_candidates.push_back(default_next);
  s.next_api_url = first_usable("NEXT_API_URL", next_candidates, problems);

  // A derived URL is judged as well: "https://host" alone, say, derives a query URL without a host.
  auto judge_derived = [&](const std::string& name, const std::string& as_read, const std::string& from_used,
                           const std::string& from_default) {
    const bool set = trimmed_setting(env, name).has_value();
    return first_usable(set ? name : name + " (derived from NEXT_API_URL)",
                        {as_read, from_used, from_default}, problems);
  };
  const EnvLookup unset = [](const std::string&) { return std::optional<std::string>(); };
  // Derived from the NEXT_API_URL in use, so that a replaced one is reported once, not once per URL.
  s.insight_query_api_url = judge_derived(
      "INSIGHT_QUERY_API_URL", read_insight_query_api_url(env, s.next_api_url),
      read_insight_query_api_url(unset, s.next_api_url), read_insight_query_api_url(unset, default_next));
  s.auth_me_url = judge_derived("AUTH_ME_URL", read_auth_me_url(env, s.next_api_url, default_origin),
                                read_auth_me_url(unset, s.next_api_url, default_origin),
                                read_auth_me_url(unset, default_next, default_origin));

  s.soap_timeout = kDefaultSoapTimeout;
  if (std::optional<std::string> timeout = trimmed_setting(env, "SOAP_TIMEOUT_SECONDS")) {
    if (std::optional<std::chrono::seconds> seconds = parse_soap_timeout(*timeout)) {
      s.soap_timeout = *seconds;
    } else {
      problems.push_back("[Config] SOAP_TIMEOUT_SECONDS \"" + log::client_value(*timeout) +
                         "\" is not a whole number of seconds from 1 to 86400: using " +
                         std::to_string(kDefaultSoapTimeout.count()) + " instead");
    }
  }
  return checked;
}

bool uses_origin(const Settings& settings, std::string_view origin) {
  auto on = [&](std::string_view url) {
    if (!url.starts_with(origin)) return false;
    url.remove_prefix(origin.size());
    return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
  };
  return on(settings.next_api_url) || on(settings.insight_query_api_url) || on(settings.auth_me_url);
}

}  // namespace kivo::server
