#include "records_api/keyword_match.h"

#include <utility>

#include "crypto_utils/record_files.h"
#include "platform/parallel_for.h"
#include "platform/unicode.h"

namespace kivo::records_api {
namespace {

// Below this many rows a search runs on the request's own thread: handing out work would cost more.
constexpr std::size_t kRowsPerRun = 16;

std::string keyword_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool any_occurs(const std::vector<std::string>& keywords, std::string_view text) {
  for (const std::string& k : keywords)
    if (text.find(k) != std::string_view::npos) return true;
  return false;
}

bool matches(const db::SessionRow& row, const std::vector<std::string>& keywords, std::string_view key) {
  if (any_occurs(keywords, row.tags.value_or(""))) return true;
  if (auto transcript = records::transcript_for_match(row, key);
      transcript && any_occurs(keywords, *transcript))
    return true;
  if (auto note = records::read_soap_note(row.soap_path, key); note && any_occurs(keywords, *note))
    return true;
  return false;
}

}  // namespace

std::vector<std::string> clean_keywords(const Json& keywords) {
  std::vector<std::string> out;
  if (!is_given(keywords)) return out;
  auto add = [&](const Json& value) {
    if (!is_given(value)) return;
    std::string text = unicode::trim(keyword_text(value));
    if (!text.empty()) out.push_back(std::move(text));
  };
  if (keywords.is_array()) {
    for (const Json& value : keywords) add(value);
  } else {
    add(keywords);
  }
  return out;
}

bool contains_keywords(const db::SessionRow& row, const std::vector<std::string>& keywords,
                       std::string_view key) {
  if (keywords.empty()) return true;
  try {
    return matches(row, keywords, key);
  } catch (const std::exception&) {
    return false;  // out of memory on one record: that record is not shown, the search goes on
  }
}

bool _session_contains_keywords(const db::SessionRow& row, const Json& keywords, std::string_view key) {
  return contains_keywords(row, clean_keywords(keywords), key);
}

std::vector<db::SessionRow> keep_matching(std::vector<db::SessionRow> rows,
                                          const std::vector<std::string>& keywords, std::string_view key) {
  if (keywords.empty()) return rows;
  std::vector<char> keep(rows.size(), 0);
  parallel_for(rows.size(), kRowsPerRun,
               [&](std::size_t i) { keep[i] = contains_keywords(rows[i], keywords, key) ? 1 : 0; });
  std::vector<db::SessionRow> kept;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) kept.push_back(std::move(rows[i]));
  return kept;
}

}  // namespace kivo::records_api
