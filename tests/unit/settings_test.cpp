#include "server/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "test_support.h"

namespace kivo::server {
namespace {

constexpr std::string_view kOrigin = "https://cloud.example";

using kivo::testing::env_of;

struct UrlCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::string next;
  std::string insight;
  std::string auth;
};

TEST(Settings, DerivesCloudUrls) {
  const std::string ideographic_space = "\u3000";
  const UrlCase cases[] = {
      {"nothing configured",
       {},
       "http://127.0.0.1:3000/api/corvana/soap",
       "http://127.0.0.1:3000/api/corvana/insight-query",
       "http://127.0.0.1:3000/api/auth/me"},
      {"https origin with the soap path",
       {{"NEXT_API_URL", "https://next.example/api/corvana/soap"}},
       "https://next.example/api/corvana/soap",
       "https://next.example/api/corvana/insight-query",
       "https://next.example/api/auth/me"},
      {"no /api/: default origin for auth, insight still cut at the last slash",
       {{"NEXT_API_URL", "https://next.example/soap/v2"}},
       "https://next.example/soap/v2",
       "https://next.example/soap/insight-query",
       "https://cloud.example/api/auth/me"},
      {"/api without its closing slash is not /api/",
       {{"NEXT_API_URL", "https://h.example/api"}},
       "https://h.example/api",
       "https://h.example/insight-query",
       "https://cloud.example/api/auth/me"},
      {"no slash at all",
       {{"NEXT_API_URL", "soap"}},
       "soap",
       "soap/insight-query",
       "https://cloud.example/api/auth/me"},
      {"/api/ twice: auth keeps everything before the second",
       {{"NEXT_API_URL", "https://h.example/api/proxy/api/corvana/soap"}},
       "https://h.example/api/proxy/api/corvana/soap",
       "https://h.example/api/proxy/api/corvana/insight-query",
       "https://h.example/api/proxy/api/auth/me"},
      {"trailing slash",
       {{"NEXT_API_URL", "https://h.example/api/corvana/soap/"}},
       "https://h.example/api/corvana/soap/",
       "https://h.example/api/corvana/soap/insight-query",
       "https://h.example/api/auth/me"},
      {"set but empty", {{"NEXT_API_URL", ""}}, "", "/insight-query", "https://cloud.example/api/auth/me"},
      {"white space around NEXT_API_URL is kept",
       {{"NEXT_API_URL", " https://h.example/api/corvana/soap\t"}},
       " https://h.example/api/corvana/soap\t",
       " https://h.example/api/corvana/insight-query",
       " https://h.example/api/auth/me"},
      {"explicit insight and auth are trimmed, Unicode white space included",
       {{"INSIGHT_QUERY_API_URL", ideographic_space + " https://q.example/iq \n"},
        {"AUTH_ME_URL", "\thttps://a.example/me" + ideographic_space}},
       "http://127.0.0.1:3000/api/corvana/soap",
       "https://q.example/iq",
       "https://a.example/me"},
      {"white-space-only insight and auth count as unset",
       {{"NEXT_API_URL", "https://h.example/api/x"},
        {"INSIGHT_QUERY_API_URL", " " + ideographic_space},
        {"AUTH_ME_URL", "\n"}},
       "https://h.example/api/x",
       "https://h.example/api/insight-query",
       "https://h.example/api/auth/me"},
      {"empty insight and auth count as unset",
       {{"INSIGHT_QUERY_API_URL", ""}, {"AUTH_ME_URL", ""}},
       "http://127.0.0.1:3000/api/corvana/soap",
       "http://127.0.0.1:3000/api/corvana/insight-query",
       "http://127.0.0.1:3000/api/auth/me"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = read_settings(env_of(c.env), kOrigin);
    EXPECT_EQ(s.next_api_url, c.next);
    EXPECT_EQ(s.insight_query_api_url, c.insight);
    EXPECT_EQ(s.auth_me_url, c.auth);
  }
}

TEST(Settings, DefaultOriginComesFromTheBuild) {
  Settings s = read_settings(env_of({{"NEXT_API_URL", "x"}}));
  EXPECT_EQ(s.auth_me_url, std::string(KIVO_CLOUD_DEFAULT_ORIGIN) + "/api/auth/me");
  EXPECT_TRUE(std::string_view(KIVO_CLOUD_DEFAULT_ORIGIN).starts_with("https://"));
}

TEST(Settings, SoapTimeout) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 180}, {"60", 60},   {" 30 ", 30}, {"", 180},    {"0", 180},
      {"-5", 180},         {"abc", 180}, {"12s", 180}, {"1.5", 180}, {"99999999999999999999", 180},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (value) vars["SOAP_TIMEOUT_SECONDS"] = *value;
    EXPECT_EQ(read_settings(env_of(vars), kOrigin).soap_timeout.count(), seconds);
  }
}

TEST(Settings, LogPatientTextOnlyForOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},     {" 1 ", true},  {"", false},
      {"0", false},          {"true", false}, {"yes", false}, {"11", false},
  };
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (value) vars["KIVO_LOG_PATIENT_TEXT"] = *value;
    EXPECT_EQ(read_log_patient_text(env_of(vars)), shown);
  }
}

}  // namespace
}  // namespace kivo::server

namespace kivo::server {
namespace {

struct CheckCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::string next;
  std::string insight;
  std::string auth;
  std::vector<std::string> problems;  // each a prefix of one line, in order
};

// Values that would fail every cloud request later are replaced at start, each named in one line.
TEST(Settings, UnusableValuesAreNamedWithWhatIsUsedInstead) {
  const std::string loopback = "http://127.0.0.1:3000";
  const CheckCase cases[] = {
      {"usable values are kept as they are",
       {{"NEXT_API_URL", "https://h.example/api/corvana/soap"}, {"SOAP_TIMEOUT_SECONDS", "30"}},
       "https://h.example/api/corvana/soap",
       "https://h.example/api/corvana/insight-query",
       "https://h.example/api/auth/me",
       {}},
      {"not a URL: the default and what it derives, one line only",
       {{"NEXT_API_URL", "not a url"}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] NEXT_API_URL \"not a url\" is not a URL: using " + loopback + "/api/corvana/soap instead"}},
      {"set but empty",
       {{"NEXT_API_URL", ""}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] NEXT_API_URL \"\" is empty: using "}},
      {"white space around a usable URL: the URL without it",
       {{"NEXT_API_URL", " https://h.example/api/x "}},
       "https://h.example/api/x",
       "https://h.example/api/insight-query",
       "https://h.example/api/auth/me",
       {"[Config] NEXT_API_URL \" https://h.example/api/x \" is not a URL: using https://h.example/api/x "
        "instead"}},
      {"another scheme",
       {{"NEXT_API_URL", "ftp://h.example/api/soap"}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] NEXT_API_URL \"ftp://h.example/api/soap\" is not an http:// or https:// URL"}},
      {"a bad query or token-check URL falls back to what NEXT_API_URL derives",
       {{"NEXT_API_URL", "https://h.example/api/corvana/soap"},
        {"INSIGHT_QUERY_API_URL", "h.example insight"},
        {"AUTH_ME_URL", "mailto:x@h.example"}},
       "https://h.example/api/corvana/soap",
       "https://h.example/api/corvana/insight-query",
       "https://h.example/api/auth/me",
       {"[Config] INSIGHT_QUERY_API_URL \"h.example insight\" is not a URL: using "
        "https://h.example/api/corvana/insight-query instead",
        "[Config] AUTH_ME_URL \"mailto:x@h.example\" is not an http:// or https:// URL"}},
      {"no host",
       {{"NEXT_API_URL", "http://:80/api/corvana/soap"}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] NEXT_API_URL \"http://:80/api/corvana/soap\" names no host"}},
      {"a control character is shown escaped",
       {{"NEXT_API_URL", "https://h.example/\x1b[2J"}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] NEXT_API_URL \"https://h.example/\\x1b[2J\" is not a URL"}},
      {"a time limit that is not a number of seconds",
       {{"SOAP_TIMEOUT_SECONDS", "abc"}},
       loopback + "/api/corvana/soap",
       loopback + "/api/corvana/insight-query",
       loopback + "/api/auth/me",
       {"[Config] SOAP_TIMEOUT_SECONDS \"abc\" is not a whole number of seconds from 1 to 86400: using 180 "
        "instead"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckedSettings checked = read_checked_settings(env_of(c.env), kOrigin);
    EXPECT_EQ(checked.settings.next_api_url, c.next);
    EXPECT_EQ(checked.settings.insight_query_api_url, c.insight);
    EXPECT_EQ(checked.settings.auth_me_url, c.auth);
    ASSERT_EQ(checked.problems.size(), c.problems.size()) << ::testing::PrintToString(checked.problems);
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      EXPECT_TRUE(checked.problems[i].starts_with(c.problems[i])) << checked.problems[i];
    }
  }
}

TEST(Settings, UsesOriginMatchesTheOriginOnly) {
  Settings s;
  s.next_api_url = "https://other.example/api/corvana/soap";
  s.insight_query_api_url = "https://other.example/api/corvana/insight-query";
  s.auth_me_url = "https://cloud.example/api/auth/me";
  EXPECT_TRUE(uses_origin(s, "https://cloud.example"));
  s.auth_me_url = "https://cloud.example.org/api/auth/me";
  EXPECT_FALSE(uses_origin(s, "https://cloud.example"));
}

}  // namespace
}  // namespace kivo::server
