#include <string>
#include <utility>

#include "platform/http/router.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "records_api/caller_identity.h"
#include "records_api/keyword_match.h"
#include "records_api/nl_query.h"
#include "records_api/preflight.h"
#include "records_api/result_item.h"
#include "records_api/route_groups.h"

namespace kivo::records_api {
namespace {

// The most of a body that is read as JSON: far more than a query at the longest allowed needs (each
// character written as a \u escape), so that only a body of another kind is refused unread.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The body's `query`, trimmed; an absent body, field or value counts as empty. Nothing when the body is not
// JSON, not a map, or its query is not a text: those get the server's generic error answer.
std::optional<std::string> read_query(const std::string& body) {
  if (unicode::trim(body).empty()) return std::string();
  const Json value = parse_json(body, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  if (!is_given(value)) return std::string();
  if (!value.is_object()) return std::nullopt;
  const Json& query = field(value, "query");
  if (!is_given(query)) return std::string();
  if (!query.is_string()) return std::nullopt;
  return unicode::trim(query.get_ref<const std::string&>());
}

// The criteria of the cloud service's parser, or null when it gives none. Asked on every call, also for an
// empty query, within the client's 10-second limit.
Json cloud_criteria(cloud::CloudClient& cloud, const std::string& query, const http::Request& request) {
  const cloud::Result result = cloud.parse_query(query, request.header("Authorization"));
  if (!result.answered()) {
    log::line("[nl-search] API parse failed: " + log::client_value(result.error()));
    return nullptr;
  }
  if (result.status() != 200) return nullptr;
  try {
    return parse_json(result.body());
  } catch (const std::exception& e) {
    // The reader's message quotes the answer, which is made from the query.
    log::line(std::string("[nl-search] API parse failed: ") + log::patient_text(e.what()));
    return nullptr;
  }
}

// A date bound of the criteria: a given text, or no bound (null, empty, or a value of another kind).
std::optional<std::string> date_bound(const Json& value) {
  if (!value.is_string() || !is_given(value)) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

http::Response nl_search_insight(AccessGate& gate, const RecordsConfig& config,
                                 const http::Request& request) {
  if (auto refusal = gate._require_auth(request)) return std::move(*refusal);
  if (request.body.size() > kMaxBodyBytes)
    return http::Response::json(413, Json{{"error", "Request body too large"}});
  const std::optional<std::string> query = read_query(request.body);
  if (!query) return http::Router::internal_error();
  if (auto refusal = query_refusal(*query)) return std::move(*refusal);
  if (_query_word_count(*query) > kMaxQueryWords) {
    return http::Response::json(
        400, Json{{"error", "Query has too many words: at most " + std::to_string(kMaxQueryWords)}});
  }

  std::vector<std::string> keywords;
  bool keywords_given = false;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  const Json criteria = cloud_criteria(*config.cloud, *query, request);
  // Only a map can carry criteria; an empty answer, or one of another kind, leaves it to the local parser.
  if (is_given(criteria) && criteria.is_object()) {
    const Json& listed = field(criteria, "keywords");
    keywords_given = is_given(listed);
    keywords = clean_keywords(listed);
    date_from = date_bound(field(criteria, "date_from"));
    date_to = date_bound(field(criteria, "date_to"));
  } else {
    NlCriteria local = _parse_nl_query_local(*query);
    // A month outside 1 to 12 where its last day is needed: a date that no record has.
    if (local.impossible_month) return http::Response::json(200, results_reply({}));
    keywords_given = !local.keywords.empty();
    keywords = std::move(local.keywords);
    date_from = std::move(local.date_from);
    date_to = std::move(local.date_to);
  }
  if (!keywords_given && !date_from && !date_to && !query->empty()) {
    keywords = {*query};
  }

  const std::optional<std::int64_t> owner = _caller_uid(request);
  if (!owner) return http::Response::json(200, results_reply({}));
  // Keywords that were listed but clean to nothing match every candidate.
  if (request.abandoned()) {
    log::line("[nl-search] the client has gone; the search is dropped");
    return http::Router::internal_error();  // nobody hears it
  }
  return http::Response::json(
      200, results_reply(find_matching(config.recordings_dir, *owner, date_from, date_to, keywords,
                                       config.keys, request.client_gone.get())));
}

void register_nl_search_route(http::Router& router, std::shared_ptr<AccessGate> gate,
                              std::shared_ptr<const RecordsConfig> config) {
  if (!config->cloud) return;  // a configuration with a token checker alone (tests of other routes)
  router.add("OPTIONS", "/insight/nl-search", [](const http::Request&) {
    return preflight_answer({"POST", "OPTIONS"});
  });
  router.add("POST", "/insight/nl-search", [gate, config](const http::Request& request) {
    return nl_search_insight(*gate, *config, request);
  });
}

}  // namespace kivo::records_api
