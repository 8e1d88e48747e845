// The cloud client against the scripted fake cloud (tests/integration/support/fake_cloud.js, run with node):
// the bytes each exchange sends, answers passed through whatever their status, transport failures told
// apart from answers, connection reuse, and transfers that run side by side.
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud_process.h"

namespace kivo::cloud {
namespace {

using kivo::testing::FakeCloud;

// The header lines of a recorded call, as "Name: value", in the order received.
std::vector<std::string> header_lines(const Json& call) {
  std::vector<std::string> lines;
  for (const auto& pair : call["rawHeaders"])
    lines.push_back(pair[0].get<std::string>() + ": " + pair[1].get<std::string>());
  return lines;
}

bool has_header(const Json& call, const std::string& name) {
  for (const auto& pair : call["rawHeaders"]) {
    std::string k = pair[0].get<std::string>();
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// A port with nothing listening: bound, then closed again.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.running()) GTEST_SKIP() << "node could not start the fake cloud";
    CloudConfig config;
    config.auth_me_url = fake_.url("/api/auth/me");
    config.insight_query_api_url = fake_.url("/api/corvana/insight-query");
    config.next_api_url = fake_.url("/api/corvana/soap");
    client_ = std::make_unique<CloudClient>(config);
  }

  FakeCloud fake_;
  std::unique_ptr<CloudClient> client_;
};

TEST_F(CloudClientTest, TokenCheckIsABodylessGetCarryingTheHeaderValueUnchanged) {
  const std::string token = "bEaReR  a.b.c ";  // passed on as it stands, blanks inside included
  Result r = client_->check_token(token);
  ASSERT_TRUE(r.answered()) << r.error();
  Json calls = fake_.calls("/api/auth/me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "GET");
  EXPECT_EQ(calls[0]["path"], "/api/auth/me");
  EXPECT_EQ(calls[0]["body"], "");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "bEaReR  a.b.c");  // the trailing blank is HTTP's own OWS
  EXPECT_FALSE(has_header(calls[0], "Content-Type"));
  EXPECT_FALSE(has_header(calls[0], "Content-Length"));
}

TEST_F(CloudClientTest, QueryParsingSendsTheQueryAsTheOnlyKeyWithJsonContentType) {
  Result r = client_->parse_query("2월 8일 \"발목\"", std::string("Bearer x.y.z"));
  ASSERT_TRUE(r.answered()) << r.error();
  Json calls = fake_.calls("/api/corvana/insight-query");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["body"], R"({"query": "2\uc6d4 8\uc77c \"\ubc1c\ubaa9\""})");
  std::vector<std::string> lines = header_lines(calls[0]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: application/json"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization: Bearer x.y.z"), lines.end());
  EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["query"], "2월 8일 \"발목\"");
}

TEST_F(CloudClientTest, QueryParsingWithoutACallerHeaderSendsNoAuthorization) {
  ASSERT_TRUE(client_->parse_query("", std::nullopt).answered());
  Json calls = fake_.calls("/api/corvana/insight-query");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(has_header(calls[0], "Authorization"));
  EXPECT_EQ(calls[0]["body"], R"({"query": ""})");
}

TEST_F(CloudClientTest, SoapWritingSendsTranscriptContextLanguageInThatOrder) {
  // Long enough that curl would otherwise ask for 100-continue and wait for it.
  const std::string transcript(5000, 'a');
  Result r = client_->write_soap(Json(transcript), "ctx\n\n★", Json(nullptr), "tok");
  ASSERT_TRUE(r.answered()) << r.error();
  Json calls = fake_.calls("/api/corvana/soap");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "{\"transcript\": \"" + transcript +
                                  "\", \"context\": \"ctx\\n\\n\\u2605\", \"language\": null}");
  std::vector<std::string> lines = header_lines(calls[0]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: application/json"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization: tok"), lines.end());
  EXPECT_FALSE(has_header(calls[0], "Expect"));
}

TEST_F(CloudClientTest, EveryStatusComesBackAsAnAnswerWithItsBody) {
  for (int status : {200, 201, 302, 401, 403, 404, 500, 502}) {
    SCOPED_TRACE(status);
    std::string body = "body of " + std::to_string(status);
    fake_.script("/api/auth/me", Json::array({{{"status", status}, {"body", body}}}));
    Result r = client_->check_token("t");
    ASSERT_TRUE(r.answered()) << r.error();
    EXPECT_EQ(r.status(), status);
    EXPECT_EQ(r.body(), body);
    EXPECT_TRUE(r.error().empty());
  }
}

TEST_F(CloudClientTest, TransportFailuresAreNotAnswers) {
  CloudConfig config;
  config.auth_me_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/auth/me";
  config.insight_query_api_url = "";  // an empty setting is a failure, not a crash
  config.next_api_url = fake_.url("/api/corvana/soap");
  CloudClient client(config);

  Result refused = client.check_token("t");
  EXPECT_FALSE(refused.answered());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.status(), 0);

  Result empty_url = client.parse_query("q", std::nullopt);
  EXPECT_FALSE(empty_url.answered());
  EXPECT_FALSE(empty_url.error().empty());

  fake_.script("/api/corvana/soap", Json::array({{{"destroy", true}}}));
  Result dropped = client.write_soap(Json("t"), "", Json("ko"), "a");
  EXPECT_FALSE(dropped.answered());
}

TEST_F(CloudClientTest, ARequestWhoseConnectionDropsIsNotSentAgain) {
  ASSERT_TRUE(client_->check_token("t").answered());  // leaves a connection open for reuse
  fake_.script("/api/corvana/soap", Json::array({{{"destroy", true}}}));
  Result r = client_->write_soap(Json("t"), "", Json("ko"), "a");
  EXPECT_FALSE(r.answered());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(fake_.calls("/api/corvana/soap").size(), 1u);
  EXPECT_TRUE(client_->check_token("t").answered());  // the client recovers with a new connection
}

TEST_F(CloudClientTest, AHungServiceEndsAtTheTimeLimit) {
  CloudConfig config;
  config.auth_me_url = fake_.url("/api/auth/me");
  config.next_api_url = fake_.url("/api/corvana/soap");
  config.token_check_timeout = std::chrono::milliseconds(300);
  config.soap_timeout = std::chrono::milliseconds(300);
  CloudClient client(config);
  fake_.script("/api/auth/me", Json::array({{{"hang", true}}}));
  fake_.script("/api/corvana/soap", Json::array({{{"hang", true}}}));

  Result check = client.check_token("t");
  EXPECT_FALSE(check.answered());
  EXPECT_NE(check.error().find("timed out"), std::string::npos) << check.error();
  Result soap = client.write_soap(Json("t"), "", Json("ko"), "a");
  EXPECT_FALSE(soap.answered());
  EXPECT_NE(soap.error().find("timed out"), std::string::npos) << soap.error();
}

TEST_F(CloudClientTest, AnAnswerOverTheBoundIsAFailureAndTheClientGoesOn) {
  constexpr std::size_t kBound = 32 * 1024 * 1024;
  struct Case {
    const char* name;
    Json answer;
    bool answered;
  };
  const Case cases[] = {
      {"streamed, one byte over", {{"bodyBytes", kBound + 1}}, false},
      {"streamed, 100 MiB", {{"bodyBytes", 100 * 1024 * 1024}}, false},
      {"announced length over the bound",
       {{"bodyBytes", kBound + 1}, {"headers", {{"Content-Length", std::to_string(kBound + 1)}}}},
       false},
      {"streamed, exactly the bound", {{"bodyBytes", kBound}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script("/api/corvana/soap", Json::array({c.answer}));
    Result r = client_->write_soap(Json("t"), "", Json("ko"), "a");
    EXPECT_EQ(r.answered(), c.answered) << r.error();
    if (c.answered) {
      EXPECT_EQ(r.body().size(), kBound);
    } else {
      EXPECT_NE(r.error().find("larger than 33554432 bytes"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(client_->check_token("t").answered());
  }
}

TEST_F(CloudClientTest, AnAuthorizationThatCouldEndTheHeaderLineIsNeverSent) {
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(client_->check_token(bad).answered());
    EXPECT_FALSE(client_->write_soap(Json("t"), "", Json("ko"), bad).answered());
    EXPECT_FALSE(client_->parse_query("q", bad).answered());
  }
  EXPECT_TRUE(fake_.calls("/api/auth/me").empty());
  EXPECT_TRUE(fake_.calls("/api/corvana/soap").empty());
  EXPECT_TRUE(fake_.calls("/api/corvana/insight-query").empty());
}

TEST_F(CloudClientTest, ABlankAuthorizationStillGoesOutAsTheHeader) {
  ASSERT_TRUE(client_->check_token("   ").answered());
  Json calls = fake_.calls("/api/auth/me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(has_header(calls[0], "Authorization"));
  EXPECT_EQ(calls[0]["headers"]["authorization"], "");
}

TEST_F(CloudClientTest, ConnectionsAreReusedBetweenRequests) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->check_token("t").answered());
  ASSERT_TRUE(client_->parse_query("q", std::nullopt).answered());
  Json calls = fake_.calls("");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call["connection"], calls[0]["connection"]);
}

TEST_F(CloudClientTest, TransfersRunSideBySide) {
  // The fake holds each answer until four calls are in flight at once; a client that serialised its
  // transfers would leave the first waiting for the fake's cap and never reach four.
  constexpr int kCalls = 4;
  Json answers = Json::array();
  for (int i = 0; i < kCalls; ++i) answers.push_back({{"status", 204}, {"barrier", kCalls}});
  fake_.script("/api/auth/me", answers);
  std::vector<std::future<Result>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(std::async(std::launch::async, [this] { return client_->check_token("t"); }));
  }
  for (auto& f : results) {
    Result r = f.get();
    ASSERT_TRUE(r.answered()) << r.error();
    EXPECT_EQ(r.status(), 204);
  }
  EXPECT_EQ(fake_.max_in_flight(), kCalls);
}

TEST_F(CloudClientTest, CallsPastTheRunningAndWaitingLimitsAreNotSent) {
  // Two transfers may run and one more caller wait; the cloud takes the calls and never answers.
  CloudConfig config;
  config.auth_me_url = fake_.url("/api/auth/me");
  config.token_check_timeout = std::chrono::milliseconds(1500);
  config.max_token_checks = 2;
  config.max_token_check_waiting = 1;
  CloudClient client(config);
  fake_.script("/api/auth/me", Json::array({{{"hang", true}}, {{"hang", true}}, {{"hang", true}}}));
  std::vector<std::future<Result>> running;
  for (int i = 0; i < 2; ++i)
    running.push_back(std::async(std::launch::async, [&] { return client.check_token("t"); }));
  for (int i = 0; i < 200 && fake_.calls("/api/auth/me").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_.calls("/api/auth/me").size(), 2u);
  // The waiter comes later, so its wait (up to its own time limit) outlasts the two running calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto waiting = std::async(std::launch::async, [&] { return client.check_token("t"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Result turned_away = client.check_token("t");  // at once, without a call
  EXPECT_TRUE(turned_away.busy());
  EXPECT_FALSE(turned_away.answered());
  EXPECT_EQ(fake_.calls("/api/auth/me").size(), 2u);

  for (auto& f : running) EXPECT_FALSE(f.get().busy());  // they end at their time limit
  Result third = waiting.get();                          // then the waiting caller got its turn
  EXPECT_FALSE(third.busy());
  EXPECT_EQ(fake_.calls("/api/auth/me").size(), 3u);
}

TEST_F(CloudClientTest, TokenChecksKeepTheirBudgetWhileSoapAndQueryCallsHaveUsedTheirs) {
  // One SOAP or query call may run and none wait; the cloud takes it and never answers.
  CloudConfig config;
  config.auth_me_url = fake_.url("/api/auth/me");
  config.insight_query_api_url = fake_.url("/api/corvana/insight-query");
  config.next_api_url = fake_.url("/api/corvana/soap");
  config.soap_timeout = std::chrono::milliseconds(3000);
  config.max_calls = 1;
  config.max_waiting = 0;
  CloudClient client(config);
  fake_.script("/api/corvana/soap", Json::array({{{"hang", true}}}));
  auto soap = std::async(std::launch::async, [&] { return client.write_soap("t", "c", "ko", "a"); });
  for (int i = 0; i < 200 && fake_.calls("/api/corvana/soap").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_.calls("/api/corvana/soap").size(), 1u);

  EXPECT_TRUE(client.parse_query("q", std::nullopt).busy());  // the shared budget is used up
  Result check = client.check_token("t");
  ASSERT_TRUE(check.answered()) << check.error();
  EXPECT_EQ(check.status(), 200);
  EXPECT_FALSE(soap.get().answered());  // it ends at its time limit
}

}  // namespace
}  // namespace kivo::cloud
