#include "records_api/keyword_match.h"

#include <cstdint>
#include <utility>

#include "crypto_utils/record_files.h"
#include "platform/unicode.h"
#include "records_api/nl_query.h"

namespace kivo::records_api {
namespace {

std::string keyword_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A keyword prepared for searching many texts. The library's find compares the keyword at each place its
// first byte occurs, which for a long keyword over a long text is their product (a 32 KB keyword over
// 5 MB of transcripts took seconds); a keyword longer than kShortKeyword is found with Knuth-Morris-Pratt
// instead, in time linear in the text.
class Needle {
 public:
  static constexpr std::size_t kShortKeyword = 64;

  explicit Needle(std::string_view keyword) : keyword_(keyword) {
    if (keyword_.size() <= kShortKeyword) return;
    // border_[i]: the length of the longest proper prefix of keyword[0..i] that is also its suffix.
    border_.assign(keyword_.size(), 0);
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < keyword_.size(); ++i) {
      while (k > 0 && keyword_[i] != keyword_[k]) k = border_[k - 1];
      if (keyword_[i] == keyword_[k]) ++k;
      border_[i] = k;
    }
  }

  bool occurs_in(std::string_view text) const {
    if (border_.empty()) return text.find(keyword_) != std::string_view::npos;
    if (text.size() < keyword_.size()) return false;
    std::size_t k = 0;
    for (char c : text) {
      while (k > 0 && c != keyword_[k]) k = border_[k - 1];
      if (c == keyword_[k] && ++k == keyword_.size()) return true;
    }
    return false;
  }

 private:
  std::string_view keyword_;
  std::vector<std::uint32_t> border_;
};

std::vector<Needle> needles(const std::vector<std::string>& keywords) {
  std::vector<Needle> out;
  out.reserve(keywords.size());
  for (const std::string& k : keywords) out.emplace_back(k);
  return out;
}

bool any_occurs(const std::vector<Needle>& keywords, std::string_view text) {
  for (const Needle& k : keywords)
    if (k.occurs_in(text)) return true;
  return false;
}

bool matches(const std::filesystem::path& dir, const db::SessionRow& row, const std::vector<Needle>& keywords,
             const crypto::KeyRing& keys) {
  if (any_occurs(keywords, row.tags.value_or(""))) return true;
  if (auto transcript = records::transcript_for_match(dir, row, keys);
      transcript && any_occurs(keywords, *transcript))
    return true;
  if (auto note = records::read_soap_note(dir, row.soap_path, keys); note && any_occurs(keywords, *note))
    return true;
  return false;
}

}  // namespace

std::optional<http::Response> query_refusal(std::string_view query) {
  if (query.size() <= kMaxQueryCharacters || unicode::length(query) <= kMaxQueryCharacters)
    return std::nullopt;
  return http::Response::json(413, Json{{"error", "Query is too long: at most " +
                                                      std::to_string(kMaxQueryCharacters) + " characters"}});
}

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

namespace {

bool contains_needles(const std::filesystem::path& dir, const db::SessionRow& row,
                      const std::vector<Needle>& keywords, const crypto::KeyRing& keys) {
  if (keywords.empty()) return true;
  try {
    return matches(dir, row, keywords, keys);
  } catch (const std::exception&) {
    return false;  // out of memory on one record: that record is not shown, the search goes on
  }
}

}  // namespace

bool contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                       const std::vector<std::string>& keywords, const crypto::KeyRing& keys) {
  return contains_needles(dir, row, needles(keywords), keys);
}

bool _session_contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                                const Json& keywords, const crypto::KeyRing& keys) {
  return contains_keywords(dir, row, clean_keywords(keywords), keys);
}

std::vector<db::SessionRow> find_matching(const std::filesystem::path& dir, std::int64_t owner,
                                          const std::optional<std::string>& date_from,
                                          const std::optional<std::string>& date_to,
                                          const std::vector<std::string>& keywords,
                                          const crypto::KeyRing& keys, const std::atomic<bool>* stop) {
  // Rows are matched as they are read, on the store's reading threads. Without keywords every row is kept;
  // the parallel reading still beats one connection sorting large rows through a temporary file.
  if (keywords.empty()) {
    return db::filter_sessions(dir, owner, date_from, date_to, [](const db::SessionRow&) { return true; });
  }
  const std::vector<Needle> prepared = needles(keywords);
  // Once the caller has gone, the rows still to be read are passed over without being decrypted.
  return db::filter_sessions(dir, owner, date_from, date_to, [&](const db::SessionRow& row) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    return contains_needles(dir, row, prepared, keys);
  });
}

}  // namespace kivo::records_api
