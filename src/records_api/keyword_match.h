// The keyword match over a record: does any keyword occur in its tags, its transcript (the row's copy, or
// the transcript file when that gives nothing) or its SOAP note? The sources are tried in that order and
// the first match ends the work, so a record found by its tags is never decrypted. A keyword occurs when it
// is a plain substring (letter case counts, nothing is normalised). A source that cannot be read counts as
// not matching; nothing here throws for a record's content.
//
// `find_matching` runs the match over an owner's rows in the store, many at once, and keeps the store's
// order. Stateless; any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_utils/key_ring.h"
#include "database/session_store.h"
#include "platform/http/message.h"
#include "platform/json.h"

namespace kivo::records_api {

// The refusal of a search query (trimmed) longer than kMaxQueryCharacters: 413 with {"error": ...}.
std::optional<http::Response> query_refusal(std::string_view query);

// The keywords a list holds, in order: values that are not given are dropped, texts stay as they are,
// numbers become their decimal form, anything else its JSON text; each is trimmed and dropped when it is
// then empty. A value that is not a list counts as a list of that one value; a value not given as none.
std::vector<std::string> clean_keywords(const Json& keywords);

// True when the keyword list (not yet cleaned) is empty or cleans to nothing, or when a keyword occurs in
// the row's tags, transcript or SOAP note (its files found in the data directory `dir`, decrypted with the
// keys of `keys`).
bool _session_contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                                const Json& keywords, const crypto::KeyRing& keys);

// The same for keywords already cleaned; an empty list matches every row.
bool contains_keywords(const std::filesystem::path& dir, const db::SessionRow& row,
                       const std::vector<std::string>& keywords, const crypto::KeyRing& keys);

// The owner's rows of the store in `dir`, within the date bounds when given (as
// db::search_sessions_by_criteria takes them), that hold a keyword, newest first; all of them when
// `keywords` is empty. Every row is examined, spread over the machine's cores, in time linear in the
// texts searched. Once `stop` (when given) is set, the rows not yet examined are left out unread: the
// caller has gone and the answer is of no use. Store failures (db::StoreError) pass to the caller.
std::vector<db::SessionRow> find_matching(const std::filesystem::path& dir, std::int64_t owner,
                                          const std::optional<std::string>& date_from,
                                          const std::optional<std::string>& date_to,
                                          const std::vector<std::string>& keywords,
                                          const crypto::KeyRing& keys,
                                          const std::atomic<bool>* stop = nullptr);

}  // namespace kivo::records_api
