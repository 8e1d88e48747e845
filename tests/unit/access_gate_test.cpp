// The access gate with a scripted token checker and a clock the test moves: when the cloud service is
// asked, what each outcome does to the request and to the token cache.
#include "records_api/access_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/router.h"
#include "records_api/caller_identity.h"
#include "records_api/route_groups.h"
#include "records_api/routes.h"

namespace kivo::records_api {
namespace {

class ScriptedChecker : public cloud::TokenChecker {
 public:
  // Answers given in order; once they run out, 200.
  void then(cloud::Result result) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(result));
  }
  void during_check(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

  cloud::Result check_token(const std::string& authorization) override {
    if (hook_) hook_(authorization);
    std::lock_guard lock(mutex_);
    seen_.push_back(authorization);
    if (script_.empty()) return cloud::Result::answer(200, "{}");
    cloud::Result next = script_.front();
    script_.pop_front();
    return next;
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t calls() const { return seen().size(); }

 private:
  mutable std::mutex mutex_;
  std::deque<cloud::Result> script_;
  std::vector<std::string> seen_;
  std::function<void(const std::string&)> hook_;
};

http::Request with_authorization(std::optional<std::string> value) {
  http::Request request;
  request.method = "GET";
  request.path = "/history";
  if (value) request.headers.emplace_back("Authorization", *value);
  return request;
}

std::string error_of(const http::Response& response) {
  return Json::parse(response.body)["error"].get<std::string>();
}

const std::string kToken = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo0Mn0.c2ln";

class AccessGateTest : public ::testing::Test {
 protected:
  std::optional<http::Response> ask(std::optional<std::string> header = kToken) {
    return gate_._require_auth(with_authorization(std::move(header)));
  }

  std::shared_ptr<ScriptedChecker> checker_ = std::make_shared<ScriptedChecker>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0);
  AccessGate gate_{checker_, clock_};
};

TEST_F(AccessGateTest, NoHeaderOrAnEmptyOneIsRefusedWithoutAskingTheCloud) {
  for (std::optional<std::string> header : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto refusal = ask(header);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 401);
    EXPECT_EQ(refusal->content_type, "application/json");
    EXPECT_EQ(error_of(*refusal), "로그인이 필요합니다.");
  }
  EXPECT_EQ(checker_->calls(), 0u);
  EXPECT_EQ(gate_.token_cache().size(), 0u);
}

TEST_F(AccessGateTest, ABlankHeaderIsNotEmptyAndGoesToTheCloud) {
  checker_->then(cloud::Result::answer(401, ""));
  auto refusal = ask("   ");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(error_of(*refusal), "세션이 만료되었습니다.");
  EXPECT_EQ(checker_->seen(), std::vector<std::string>{"   "});
}

TEST_F(AccessGateTest, AnAcceptanceIsTrustedFor60SecondsCountedFromTheAcceptance) {
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->seen(), std::vector<std::string>{kToken});  // passed on unchanged
  clock_->advance(10);
  EXPECT_FALSE(ask());
  clock_->advance(49.9);  // 59.9 s after the acceptance; use does not extend it
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 1u);
  clock_->advance(1.1);  // 61 s
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 2u);
  clock_->advance(59);  // the second acceptance restarted the minute
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 2u);
}

TEST_F(AccessGateTest, AtExactly60SecondsTheCloudIsAskedAgain) {
  EXPECT_FALSE(ask());
  clock_->advance(60);
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 2u);
}

TEST_F(AccessGateTest, TheEntryCarriesTheTimeTheRequestBeganNotTheTimeOfTheAnswer) {
  checker_->during_check([this](const std::string&) { clock_->advance(4); });  // a slow cloud
  EXPECT_FALSE(ask());  // began at 1000, answered at 1004
  EXPECT_EQ(gate_.token_cache().accepted_at(kToken), 1000.0);
  checker_->during_check(nullptr);
  clock_->set(1061);
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 2u);
}

TEST_F(AccessGateTest, OnlyA2xxAnswerAcceptsAnyOtherStatusRefusesAndRemovesTheEntry) {
  struct Case {
    int status;
    bool accepted;
  };
  for (Case c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{500, false}, Case{503, false},
                 Case{403, false}, Case{404, false}, Case{302, false}, Case{100, false}}) {
    SCOPED_TRACE(c.status);
    const std::string token = kToken + std::to_string(c.status);
    EXPECT_FALSE(ask(token));  // accepted and cached, then run out
    clock_->advance(61);
    checker_->then(cloud::Result::answer(c.status, "<html>error</html>"));
    const std::size_t before = checker_->calls();
    auto answer = ask(token);
    EXPECT_EQ(!answer, c.accepted);
    if (answer) {
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(error_of(*answer), "세션이 만료되었습니다.");
    }
    EXPECT_EQ(gate_.token_cache().accepted_at(token).has_value(), c.accepted);
    clock_->advance(30);
    EXPECT_FALSE(ask(token));  // the cloud accepts again: asked only when the refusal cached nothing
    EXPECT_EQ(checker_->calls(), before + (c.accepted ? 1 : 2));
  }
}

TEST_F(AccessGateTest, A401RemovesTheEntrySoTheNextRequestAsksAgain) {
  EXPECT_FALSE(ask());
  clock_->advance(61);
  checker_->then(cloud::Result::answer(401, R"({"error": "expired"})"));
  auto refusal = ask();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(error_of(*refusal), "세션이 만료되었습니다.");
  EXPECT_EQ(gate_.token_cache().size(), 0u);
  checker_->then(cloud::Result::answer(401, ""));
  EXPECT_TRUE(ask());  // no time passed: still asked, since nothing was cached
  EXPECT_EQ(checker_->calls(), 3u);
}

TEST_F(AccessGateTest, ACheckThatCannotBeCompletedRefusesAndRemovesTheEntry) {
  EXPECT_FALSE(ask());
  clock_->advance(61);
  checker_->then(cloud::Result::failure("Connection refused"));
  auto refusal = ask();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(error_of(*refusal), "세션이 만료되었습니다.");
  EXPECT_EQ(gate_.token_cache().size(), 0u);
  EXPECT_FALSE(ask());  // the cloud is back: accepted again
  EXPECT_EQ(checker_->calls(), 3u);
}

TEST_F(AccessGateTest, ACheckTheClientWasTooBusyToSendIsAskedToComeBackAndLeavesTheCacheAlone) {
  EXPECT_FALSE(ask());
  clock_->advance(61);  // the entry has run out: the cloud must be asked
  checker_->then(cloud::Result::not_sent_busy());
  auto refusal = ask();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503);
  EXPECT_EQ(error_of(*refusal), CLOUD_BUSY_MESSAGE);
  EXPECT_EQ(gate_.token_cache().size(), 1u);  // neither confirmed nor refused
  EXPECT_FALSE(ask());
}

TEST_F(AccessGateTest, WhileTheCloudIsDownRecentAcceptancesStillPass) {
  const std::string other = kToken + "x";
  EXPECT_FALSE(ask());
  clock_->advance(30);
  checker_->then(cloud::Result::failure("Timeout was reached"));
  EXPECT_TRUE(ask(other));
  EXPECT_FALSE(ask());
  EXPECT_EQ(checker_->calls(), 2u);
}

TEST_F(AccessGateTest, ThePrefixInTwoLetterCasesMakesTwoEntriesForOneOwner) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo0Mn0.c2ln";
  EXPECT_FALSE(ask("Bearer " + jwt));
  EXPECT_FALSE(ask("bearer " + jwt));
  EXPECT_EQ(checker_->calls(), 2u);
  EXPECT_EQ(gate_.token_cache().size(), 2u);
  EXPECT_FALSE(ask("Bearer " + jwt));
  EXPECT_FALSE(ask("bearer " + jwt));
  EXPECT_EQ(checker_->calls(), 2u);
  EXPECT_EQ(_uid_from_token("Bearer " + jwt), 42);
  EXPECT_EQ(_uid_from_token("bearer " + jwt), 42);
}

TEST_F(AccessGateTest, NoLockIsHeldWhileTheCloudIsAsked) {
  EXPECT_FALSE(ask());  // kToken cached
  std::promise<void> started, passed;
  std::future_status wait_result = std::future_status::deferred;
  // The check of another token holds on until a request with the cached token got through the gate; with
  // the cache locked across the check, that request could not, and the wait would run out instead.
  checker_->during_check([&](const std::string& token) {
    if (token == kToken) return;
    started.set_value();
    wait_result = passed.get_future().wait_for(std::chrono::seconds(30));
  });
  auto slow = std::async(std::launch::async, [&] { return ask("other"); });
  started.get_future().wait();
  EXPECT_FALSE(ask());
  passed.set_value();
  EXPECT_FALSE(slow.get());
  EXPECT_EQ(wait_result, std::future_status::ready);
}

TEST_F(AccessGateTest, RequestsWithATokenWhoseCheckIsUnderWayWaitForItInsteadOfAskingAgain) {
  EXPECT_FALSE(ask());
  clock_->advance(60);  // the entry runs out as a burst of requests arrives
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  checker_->during_check([&](const std::string&) { released.wait(); });
  std::vector<std::future<std::optional<http::Response>>> requests;
  for (int i = 0; i < 20; ++i) requests.push_back(std::async(std::launch::async, [&] { return ask(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // they have all reached the gate
  release.set_value();
  for (auto& r : requests) EXPECT_FALSE(r.get());
  EXPECT_EQ(checker_->calls(), 2u);
}

TEST(TokenCache, RunOutEntriesGoWhenAnAcceptanceIsWrittenAndTheBoundDropsTheOldestFirst) {
  TokenCache cache(60, 3 * (100 + TokenCache::kEntryOverhead));
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), d(100, 'd');
  cache.set_accepted(a, 1000, 1000);
  cache.set_accepted(b, 1030, 1030);
  cache.set_accepted(c, 1061, 1061);  // a has run out
  EXPECT_FALSE(cache.accepted_at(a));
  EXPECT_EQ(cache.accepted_at(b), 1030.0);
  cache.set_accepted(b, 1062, 1062);  // rewritten: counted once, aged by its new time
  cache.set_accepted(d, 1063, 1063);
  EXPECT_EQ(cache.size(), 3u);
  cache.set_accepted(a, 1064, 1064);  // over the bound: c is now the oldest acceptance
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.accepted_at(c));
  for (const auto* kept : {&a, &b, &d}) EXPECT_TRUE(cache.accepted_at(*kept));
  EXPECT_EQ(cache.bytes(), 3 * (100 + TokenCache::kEntryOverhead));
  cache.remove(b);
  EXPECT_EQ(cache.bytes(), 2 * (100 + TokenCache::kEntryOverhead));
  cache.set_accepted(c, 1200, 1200);  // everything else has run out
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 100 + TokenCache::kEntryOverhead);
}

TEST(HistoryRoutes, AnswerFixedRepliesBehindTheGate) {
  auto checker = std::make_shared<ScriptedChecker>();
  http::Router router;
  RecordsConfig config;
  config.token_checker = checker;
  config.clock = std::make_shared<ManualClock>();
  register_records_routes(router, config);

  auto send = [&](std::string method, std::string path, std::optional<std::string> auth) {
    http::Request request = with_authorization(std::move(auth));
    request.method = std::move(method);
    request.path = std::move(path);
    return router.dispatch(request);
  };

  http::Response list = send("GET", "/history", kToken);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Json::parse(list.body), Json::parse(R"({"files": []})"));
  http::Response file = send("GET", "/history/anything.txt", kToken);
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(Json::parse(file.body), Json::parse(R"({"error": "Not found"})"));
  EXPECT_EQ(checker->calls(), 1u);  // the second request found the token cached

  for (const char* path : {"/history", "/history/x"}) {
    http::Response refused = send("GET", path, std::nullopt);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(error_of(refused), "로그인이 필요합니다.");
  }

  // OPTIONS is the router's own answer: no gate, no cross-origin header.
  http::Response options = send("OPTIONS", "/history", std::nullopt);
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  bool allow = false;
  for (const auto& [name, value] : options.headers) {
    EXPECT_NE(name, "Access-Control-Allow-Headers");
    allow |= name == "Allow" && value.find("GET") != std::string::npos;
  }
  EXPECT_TRUE(allow);
  EXPECT_EQ(checker->calls(), 1u);
}

}  // namespace
}  // namespace kivo::records_api
