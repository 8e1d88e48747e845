#include "records_api/keyword_match.h"

#include <utility>

#include "crypto_utils/record_files.h"
#include "platform/unicode.h"

namespace kivo::records_api {
namespace {

std::string keyword_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool any_occurs(const std::vector<std::string>& keywords, std::string_view text) {
  for (const std::string& k : keywords)
    if (text.find(k) != std::string_view::npos) return true;
  return false;
}

bool matches(const std::filesystem::path& dir, const db::SessionRow& row,
             const std::vector<std::string>& keywords, const crypto::KeyRing& keys) {
  if (any_occurs(keywords, row.tags.value_or(""))) return true;
  if (auto transcript = records::transcript_for_match(dir, row, keys);
      transcript && any_occurs(keywords, *transcript))
    return true;
  if (auto note = records::read_soap_note(dir, row.soap_path, keys); note && any_occurs(keywords, *note))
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

bool contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                       const std::vector<std::string>& keywords, const crypto::KeyRing& keys) {
  if (keywords.empty()) return true;
  try {
    return matches(dir, row, keywords, keys);
  } catch (const std::exception&) {
    return false;  // out of memory on one record: that record is not shown, the search goes on
  }
}

bool _session_contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                                const Json& keywords, const crypto::KeyRing& keys) {
  return contains_keywords(dir, row, clean_keywords(keywords), keys);
}

std::vector<db::SessionRow> find_matching(const std::filesystem::path& dir, std::int64_t owner,
                                          const std::optional<std::string>& date_from,
                                          const std::optional<std::string>& date_to,
                                          const std::vector<std::string>& keywords,
                                          const crypto::KeyRing& keys) {
  // Rows are matched as they are read, on the store's reading threads. Without keywords every row is kept;
  // the parallel reading still beats one connection sorting large rows through a temporary file.
  if (keywords.empty()) {
    return db::filter_sessions(dir, owner, date_from, date_to, [](const db::SessionRow&) { return true; });
  }
  return db::filter_sessions(dir, owner, date_from, date_to, [&](const db::SessionRow& row) {
    return contains_keywords(dir, row, keywords, keys);
  });
}

}  // namespace kivo::records_api
