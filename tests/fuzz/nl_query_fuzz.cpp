// The local query parser on arbitrary text (valid UTF-8 or not) and years: dates come as a pair of
// "YYYY-MM-DD" texts in order, keywords are distinct words of the query that are no stop words, and the
// criteria always turn into JSON text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records_api/nl_query.h"

namespace rapi = kivo::records_api;

namespace {
bool date_text(const std::string& s, int year) {
  char want[16];
  std::snprintf(want, sizeof want, "%04d-", year);
  if (s.size() != 10 || s.compare(0, 5, want) != 0 || s[7] != '-') return false;
  return std::all_of(s.begin() + 5, s.begin() + 7, ::isdigit) &&
         std::all_of(s.begin() + 8, s.end(), ::isdigit);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int year = 1000 + (data[0] << 8 | data[1]) % 9000;
  const std::string_view query(reinterpret_cast<const char*>(data) + 2, size - 2);
  const rapi::NlCriteria c = rapi::_parse_nl_query_local(query, year);

  if (c.date_from.has_value() != c.date_to.has_value()) std::abort();
  if (c.date_from && (c.impossible_month || !date_text(*c.date_from, year) || !date_text(*c.date_to, year) ||
                      *c.date_from > *c.date_to))
    std::abort();
  for (std::size_t i = 0; i < c.keywords.size(); ++i) {
    const std::string& k = c.keywords[i];
    if (k.empty() || query.find(k) == std::string_view::npos) std::abort();
    if (std::find(c.keywords.begin() + i + 1, c.keywords.end(), k) != c.keywords.end()) std::abort();
    const bool symptom = std::find(rapi::symptom_substrings.begin(), rapi::symptom_substrings.end(), k) !=
                         rapi::symptom_substrings.end();
    if (!symptom && std::find(rapi::STOP_WORDS.begin(), rapi::STOP_WORDS.end(), k) != rapi::STOP_WORDS.end())
      std::abort();
  }
  (void)c.to_json().dump();  // throws on a keyword that is not UTF-8
  return 0;
}
