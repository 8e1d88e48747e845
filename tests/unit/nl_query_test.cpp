#include "records_api/nl_query.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/local_time.h"

namespace kivo::records_api {
namespace {

using Words = std::vector<std::string>;

TEST(ParseNlQueryLocal, DatesAndKeywords) {
  const struct {
    const char* query;
    int year;
    const char* date_from;  // nullptr: null
    const char* date_to;
    Words keywords;
    bool impossible = false;
  } cases[] = {
      {"2월 8일 발목 배", 2027, "2027-02-08", "2027-02-08", {"2월", "8일", "발목", "배", "목"}},
      {"3월 하순", 2027, "2027-03-21", "2027-03-31", {"3월", "하순"}},
      {"2월 30일", 2027, "2027-02-28", "2027-02-28", {"2월", "30일"}},
      {"2월 30일", 2028, "2028-02-29", "2028-02-29", {"2월", "30일"}},
      {"2월 29일", 2100, "2100-02-28", "2100-02-28", {"2월", "29일"}},
      {"2월 29일", 2000, "2000-02-29", "2000-02-29", {"2월", "29일"}},
      {"2월 0일", 2027, "2027-02-00", "2027-02-00", {"2월", "0일"}},
      {"배가 아파요", 2027, nullptr, nullptr, {"배가", "아파요", "배"}},
      {"찾아주세요", 2027, nullptr, nullptr, {}},
      {"13월 초순", 2027, "2027-13-01", "2027-13-10", {"13월", "초순"}},
      {"0월 중순", 2027, "2027-00-10", "2027-00-20", {"0월", "중순"}},
      {"5월 초순", 2027, "2027-05-01", "2027-05-10", {"5월", "초순"}},
      {"5월 중순 두통", 2027, "2027-05-10", "2027-05-20", {"5월", "중순", "두통"}},
      {"4월", 2027, "2027-04-01", "2027-04-30", {"4월"}},
      {"4월에 허리", 2027, "2027-04-01", "2027-04-30", {"4월에", "허리"}},
      {"12월31일", 2027, "2027-12-31", "2027-12-31", {"12월31일"}},
      // Digits and white space of any script in the date; the words take ASCII digits only.
      {"\uFF13\u3000월\u00A0\uFF15 일", 2027, "2027-03-05", "2027-03-05", {"월", "일"}},
      {"\u0661\u0662월 초순", 2027, "2027-12-01", "2027-12-10", {"월", "초순"}},
      // The first match counts; a day form anywhere wins over a month form before it.
      {"3월 그리고 4월 5일", 2027, "2027-04-05", "2027-04-05", {"3월", "그리고", "4월", "5일"}},
      {"123월 4일", 2027, nullptr, nullptr, {"123월", "4일"}, true},
      {"  무릎 무릎 손목이 아픈 적 있었는제  ",
       2027,
       nullptr,
       nullptr,
       {"무릎", "손목이", "아픈", "적", "목", "손", "손목"}},
      {"headache 2회 있었는지 해주세요", 2027, nullptr, nullptr, {"headache", "2회"}},
      {"복부 통증, 배아픔", 2027, nullptr, nullptr, {"복부", "통증", "배아픔", "배"}},
      {"", 2027, nullptr, nullptr, {}},
      // A month outside 1 to 12 whose last day is needed.
      {"13월", 2027, nullptr, nullptr, {"13월"}, true},
      {"13월 하순", 2027, nullptr, nullptr, {"13월", "하순"}, true},
      {"13월 5일", 2027, nullptr, nullptr, {"13월", "5일"}, true},
      {"00월 01일", 2027, nullptr, nullptr, {"00월", "01일"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const NlCriteria got = _parse_nl_query_local(c.query, c.year);
    EXPECT_EQ(got.impossible_month, c.impossible);
    if (!c.impossible) {
      EXPECT_EQ(got.date_from, c.date_from ? std::optional<std::string>(c.date_from) : std::nullopt);
      EXPECT_EQ(got.date_to, c.date_to ? std::optional<std::string>(c.date_to) : std::nullopt);
    }
    EXPECT_EQ(got.keywords, c.keywords);
  }
}

TEST(ParseNlQueryLocal, YearOfTheLocalClock) {
  const std::time_t now = std::time(nullptr);
  const std::tm local = local_time(now);
  const NlCriteria got = _parse_nl_query_local("1월 초순");
  EXPECT_EQ(got.date_from, std::to_string(local.tm_year + 1900) + "-01-01");
}

TEST(LastDayOfMonth, GregorianMonthLengths) {
  EXPECT_EQ(_last_day_of_month(2027, 1), 31);
  EXPECT_EQ(_last_day_of_month(2027, 4), 30);
  EXPECT_EQ(_last_day_of_month(2027, 2), 28);
  EXPECT_EQ(_last_day_of_month(2024, 2), 29);
  EXPECT_EQ(_last_day_of_month(1900, 2), 28);
  EXPECT_EQ(_last_day_of_month(2000, 2), 29);
  EXPECT_EQ(_last_day_of_month(2027, 12), 31);
  EXPECT_EQ(_last_day_of_month(2027, 0), std::nullopt);
  EXPECT_EQ(_last_day_of_month(2027, 13), std::nullopt);
}

TEST(StopWordsAndSymptoms, AreTheListedOnes) {
  EXPECT_EQ(STOP_WORDS.size(), 42u);
  EXPECT_EQ(symptom_substrings.size(), 20u);
  EXPECT_EQ(symptom_substrings.front(), "발목");
  EXPECT_EQ(symptom_substrings.back(), "복부");
}

TEST(ParseNlQueryLocal, CriteriaMapHasAllThreeFields) {
  EXPECT_EQ(
      _parse_nl_query_local("3월 하순 허리", 2027).to_json(),
      Json::parse(
          R"({"keywords": ["3월", "하순", "허리"], "date_from": "2027-03-21", "date_to": "2027-03-31"})"));
  EXPECT_EQ(_parse_nl_query_local("찾아주세요", 2027).to_json(),
            Json::parse(R"({"keywords": [], "date_from": null, "date_to": null})"));
}

}  // namespace
}  // namespace kivo::records_api
