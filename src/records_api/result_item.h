// The short description of one record in a result list, as the keyword and natural-language searches
// answer it: id, date (created_at as stored), tags as stored, summary (empty text when none) and
// continued_from_session_id (an integer or null). Pure functions; any thread.
#pragma once

#include <vector>

#include "database/session_store.h"
#include "platform/json.h"

namespace kivo::records_api {

Json result_item(const db::SessionRow& row);

// {"results": [one result item per row, in the rows' order]}
Json results_reply(const std::vector<db::SessionRow>& rows);

}  // namespace kivo::records_api
