// The local parser of natural-language record queries: from a Korean query such as "2월 8일 발목" it takes
// a date range (a day "M월 D일", or a month "M월" with an optional part "초순", "중순", "하순"; the year is
// the local clock's) and keywords (the query's words except the stop words, then the symptom terms found
// anywhere in it). The natural-language search uses it when the cloud service's parser gives nothing.
// Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace kivo::records_api {

// Words never taken as keywords (whole words only).
inline constexpr std::array<std::string_view, 42> STOP_WORDS = {
    "가",       "는",       "때",       "땐",       "를",       "봐",        "에",     "은",       "을",
    "이",       "쯤",       "같은",     "그런",     "때는",     "무슨",      "어떤",   "없던",     "없어",
    "엔가",     "이런",     "인데",     "있던",     "있어",     "저런",      "했던",   "했어",     "없는지",
    "였는지",   "있는지",   "주세요",   "찍었던",   "찾아봐",   "찾아줘",    "했었던", "모르겠다", "모르겠어",
    "언제인지", "없었는지", "있었는제", "있었는지", "해주세요", "찾아주세요"};

// Terms added as keywords, in this order, when they occur anywhere in the query, also inside a word.
inline constexpr std::array<std::string_view, 20> symptom_substrings = {
    "발목", "배",   "목",   "손",   "무릎", "허리", "어깨", "손목", "배아픔", "복통",
    "두통", "요통", "관절", "가슴", "흉통", "피로", "열",   "기침", "소화",   "복부"};

// The longest query the searches take, in characters, and the most words (runs of Hangul syllables and
// ASCII letters and digits, as the parser reads them) a natural-language query may hold. Past them a query
// is refused (413 and 400) before any work is done for it: no clinician types more, and the matching work
// grows with both.
inline constexpr std::size_t kMaxQueryCharacters = 2000;
inline constexpr std::size_t kMaxQueryWords = 200;

// The number of words of `query` as the local parser reads them.
std::size_t _query_word_count(std::string_view query);

struct NlCriteria {
  std::vector<std::string> keywords;
  std::optional<std::string> date_from;  // "YYYY-MM-DD", both ends inclusive
  std::optional<std::string> date_to;
  // The query names a month outside 1 to 12 where the month's last day is needed (a day, a whole month,
  // or "하순"): no date of any record can match it.
  bool impossible_month = false;

  // The criteria map: {"keywords": [...], "date_from": text or null, "date_to": text or null}.
  Json to_json() const;
};

// The number of days of `month` in `year` (Gregorian, with its leap years); nothing for a month outside
// 1 to 12.
std::optional<int> _last_day_of_month(long long year, long long month);

// The criteria of `query` (trimmed first) with dates in `year`.
NlCriteria _parse_nl_query_local(std::string_view query, int year);
// The same in the current year of the local clock.
NlCriteria _parse_nl_query_local(std::string_view query);

}  // namespace kivo::records_api
