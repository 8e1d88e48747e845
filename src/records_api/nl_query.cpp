#include "records_api/nl_query.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "platform/local_time.h"
#include "platform/unicode.h"

namespace kivo::records_api {
namespace {

// Digits and white space of any script, as clinicians type them (full-width digits included).
const unicode::Regex& day_form() {
  static const unicode::Regex re(
      "(\\p{Nd}{1,2})[\\p{White_Space}]*월[\\p{White_Space}]*(\\p{Nd}{1,2})[\\p{White_Space}]*일");
  return re;
}

const unicode::Regex& month_form() {
  static const unicode::Regex re("(\\p{Nd}{1,2})[\\p{White_Space}]*월[\\p{White_Space}]*(초순|중순|하순)?");
  return re;
}

// Hangul syllables and ASCII letters and digits only.
const unicode::Regex& word() {
  static const unicode::Regex re("[가-힣a-zA-Z0-9]+");
  return re;
}

std::string date(long long year, long long month, long long day) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld-%02lld-%02lld", year, month, day);
  return buf;
}

int local_year() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = local_time(now);
  return local.tm_year + 1900;
}

}  // namespace

Json NlCriteria::to_json() const {
  return Json{{"keywords", keywords}, {"date_from", or_null(date_from)}, {"date_to", or_null(date_to)}};
}

std::optional<int> _last_day_of_month(long long year, long long month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

NlCriteria _parse_nl_query_local(std::string_view query, int year) {
  const std::string q = unicode::trim(query);
  NlCriteria out;

  if (auto day = day_form().search(q)) {
    const long long month = unicode::decimal_value(*(*day)[1]).value_or(0);
    long long d = unicode::decimal_value(*(*day)[2]).value_or(0);
    if (const std::optional<int> last = _last_day_of_month(year, month)) {
      d = std::min<long long>(d, *last);  // a day 0 stays 0
      out.date_from = out.date_to = date(year, month, d);
    } else {
      out.impossible_month = true;
    }
  } else if (auto month_match = month_form().search(q)) {
    const long long month = unicode::decimal_value(*(*month_match)[1]).value_or(0);
    const std::string part = (*month_match)[2].value_or("");
    if (part == "초순") {
      out.date_from = date(year, month, 1);
      out.date_to = date(year, month, 10);
    } else if (part == "중순") {
      // The 10th lies in both the first and the middle part.
      out.date_from = date(year, month, 10);
      out.date_to = date(year, month, 20);
    } else if (const std::optional<int> last = _last_day_of_month(year, month)) {
      out.date_from = date(year, month, part == "하순" ? 21 : 1);
      out.date_to = date(year, month, *last);
    } else {
      out.impossible_month = true;
    }
  }

  // Duplicates are found through a set: a scan of the list for each word took the square of their number.
  std::unordered_set<std::string> seen;
  for (std::string& w : word().find_all(q)) {
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), w) != STOP_WORDS.end() || !seen.insert(w).second)
      continue;
    out.keywords.push_back(std::move(w));
  }
  for (std::string_view term : symptom_substrings) {
    if (q.find(term) != std::string::npos && seen.emplace(term).second) out.keywords.emplace_back(term);
  }
  return out;
}

std::size_t _query_word_count(std::string_view query) { return word().find_all(query).size(); }

NlCriteria _parse_nl_query_local(std::string_view query) {
  return _parse_nl_query_local(query, local_year());
}

}  // namespace kivo::records_api
