#include "records_api/keyword_match.h"

#include <gtest/gtest.h>

#include "crypto_utils/fernet.h"
#include "database/sqlite_connection.h"
#include "test_support.h"

namespace kivo::records_api {
namespace {

constexpr const char* kKey = "V-f5phcupIA1OntXlN0ARmxkexUcyYXZrttNnLcyOGc=";
const crypto::KeyRing kRing(kKey);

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

// Long keywords are searched another way than short ones; both must find exactly the substrings, with
// partial matches that overlap, repeat, or run to the end of the text.
TEST(SessionContainsKeywords, LongKeywordsAreFoundExactlyWhereTheyOccur) {
  const std::string a100(100, 'a');
  const std::string periodic = [] {
    std::string p;
    while (p.size() < 300) p += "abaab";
    return p;
  }();
  std::string hangul;
  while (hangul.size() < 200) hangul += "두통과 발목";
  const struct {
    std::string keyword, text;
  } cases[] = {
      {a100 + "b", std::string(5003, 'a') + "b"},
      {a100 + "b", std::string(5000, 'a')},
      {a100 + "b", a100},
      {periodic, std::string("x").append(periodic, 0, 293).append(periodic).append("y")},
      {periodic, periodic.substr(0, 299) + "c" + periodic.substr(1)},
      {periodic + "b", periodic + periodic},
      {hangul, std::string("기록: ").append(hangul)},
      {hangul, hangul.substr(0, hangul.size() - 1)},
      {std::string(64, 'k'), std::string(64, 'k')},
      {std::string(65, 'k'), std::string(64, 'k') + "j" + std::string(65, 'k')},
      {std::string(65, 'k'), std::string(64, 'k') + "j" + std::string(64, 'k')},
  };
  for (const auto& c : cases) {
    db::SessionRow row;
    row.tags = c.text;
    EXPECT_EQ(contains_keywords("/no/such", row, {c.keyword}, kRing),
              c.text.find(c.keyword) != std::string::npos)
        << c.keyword.substr(0, 20) << " (" << c.keyword.size() << " bytes) in " << c.text.size() << " bytes";
  }
}

TEST(SessionContainsKeywords, NoKeywordsMatchEveryRowAndSourcesThatFailDoNotMatch) {
  const db::SessionRow unreadable{
      .encrypted_text = "not a token", .tags = "General", .soap_path = "/no/such"};
  EXPECT_TRUE(_session_contains_keywords("/no/such", unreadable, Json(), kRing));
  EXPECT_TRUE(_session_contains_keywords("/no/such", unreadable, Json::parse(R"(["", null, " "])"), kRing));
  EXPECT_FALSE(_session_contains_keywords("/no/such", unreadable, Json::parse(R"(["token"])"), kRing));
  EXPECT_TRUE(_session_contains_keywords("/no/such", unreadable, Json::parse(R"(["x", "Gen"])"), kRing));
}

TEST(FindMatching, ExaminesEveryRowOfTheOwnerAndKeepsTheStoresOrder) {
  kivo::testing::TempDir tmp("kivo-find");
  kivo::testing::captured_stdout([&] { db::init_db(tmp.path()); });
  const std::string text_token = crypto::encrypt_data("the knee hurts", kKey);
  const std::string other_token = crypto::encrypt_data("nothing", kKey);
  for (int i = 1; i <= 900; ++i) {
    // Ids in every range the store splits the table into, another owner's rows among them.
    db::insert_session(tmp.path(), {.encrypted_text = i % 7 == 0 ? text_token : other_token,
                                    .tags = i == 3 ? "knee" : "General",
                                    .owner_user_id = i % 5 == 0 ? 2 : 1});
  }
  // Reverse the insertion order in time, and give a run of rows one and the same time.
  {
    db::sqlite::Connection conn(tmp.path() / db::DB_NAME, db::sqlite::Connection::Open::kExisting);
    conn.exec("UPDATE sessions SET created_at = datetime('2027-01-01', '-' || id || ' minutes')");
    conn.exec("UPDATE sessions SET created_at = '2027-06-01 00:00:00' WHERE id BETWEEN 400 AND 460");
  }
  const auto ids = [](const std::vector<db::SessionRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  std::vector<std::int64_t> want;
  for (const auto& row : db::get_all_sessions(tmp.path(), 1))
    if (row.id % 7 == 0 || row.id == 3) want.push_back(row.id);
  ASSERT_EQ(want.front(), 406);  // the run of one time comes first, in the order of its ids
  EXPECT_EQ(ids(find_matching(tmp.path(), 1, std::nullopt, std::nullopt, {"knee"}, kRing)), want);
  EXPECT_EQ(ids(find_matching(tmp.path(), 1, std::nullopt, std::nullopt, {}, kRing)),
            ids(db::get_all_sessions(tmp.path(), 1)));

  const std::optional<std::string> from = "2026-12-31";
  std::vector<std::int64_t> bounded;
  for (const auto& row : db::search_sessions_by_criteria(tmp.path(), from, std::nullopt, 1))
    if (row.id % 7 == 0 || row.id == 3) bounded.push_back(row.id);
  EXPECT_EQ(ids(find_matching(tmp.path(), 1, from, std::nullopt, {"knee"}, kRing)), bounded);
  EXPECT_TRUE(find_matching(tmp.path(), 9, std::nullopt, std::nullopt, {"knee"}, kRing).empty());
}

}  // namespace
}  // namespace kivo::records_api
