#include "records_api/keyword_match.h"

#include <gtest/gtest.h>

#include "crypto_utils/fernet.h"
#include "test_support.h"

namespace kivo::records_api {
namespace {

constexpr const char* kKey = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";

TEST(CleanKeywords, KeepsGivenValuesAsTrimmedTextsInOrder) {
  const struct {
    const char* keywords;
    std::vector<std::string> want;
  } cases[] = {
      {R"(null)", {}},
      {R"([])", {}},
      {R"(["두통", " 발목 ", "\u3000", "", null, false, 0, 0.0, [], {}])", {"두통", "발목"}},
      {R"([12, -3, 1.5, true, ["a"], {"k": "v"}])", {"12", "-3", "1.5", "true", "[\"a\"]", "{\"k\":\"v\"}"}},
      {R"("one text")", {"one text"}},
      {R"(42)", {"42"}},
      {R"(["dup", "dup"])", {"dup", "dup"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_keywords(Json::parse(c.keywords)), c.want) << c.keywords;
  }
}

TEST(SessionContainsKeywords, NoKeywordsMatchEveryRowAndSourcesThatFailDoNotMatch) {
  const db::SessionRow unreadable{
      .encrypted_text = "not a token", .tags = "General", .soap_path = "/no/such"};
  EXPECT_TRUE(_session_contains_keywords(unreadable, Json(), kKey));
  EXPECT_TRUE(_session_contains_keywords(unreadable, Json::parse(R"(["", null, " "])"), kKey));
  EXPECT_FALSE(_session_contains_keywords(unreadable, Json::parse(R"(["token"])"), kKey));
  EXPECT_TRUE(_session_contains_keywords(unreadable, Json::parse(R"(["x", "Gen"])"), kKey));
}

TEST(KeepMatching, ExaminesEveryRowAndKeepsTheirOrder) {
  std::vector<db::SessionRow> rows;
  std::vector<std::int64_t> want;
  for (std::int64_t id = 1; id <= 600; ++id) {
    const bool hit = id % 7 == 0;
    rows.push_back(
        db::SessionRow{.id = id,
                       .encrypted_text = crypto::encrypt_data(hit ? "the knee hurts" : "nothing", kKey),
                       .tags = id == 3 ? "knee" : "General"});
    if (hit || id == 3) want.push_back(id);
  }
  std::vector<std::int64_t> got;
  for (const auto& row : keep_matching(rows, {"knee"}, kKey)) got.push_back(row.id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(keep_matching(rows, {}, kKey).size(), rows.size());
}

}  // namespace
}  // namespace kivo::records_api
