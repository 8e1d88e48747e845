#include "server/settings.h"

#include <charconv>
#include <cstdlib>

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

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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
  long long seconds = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc() || end != last || seconds < 1 || seconds > 86400) return kDefaultSoapTimeout;
  return std::chrono::seconds(seconds);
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

}  // namespace kivo::server
