#include "records_api/result_item.h"

namespace kivo::records_api {

Json result_item(const db::SessionRow& row) {
  return Json{{"id", row.id},
              {"date", or_null(row.created_at)},
              {"tags", or_null(row.tags)},
              {"summary", row.summary.value_or("")},
              {"continued_from_session_id", or_null(row.continued_from_session_id)}};
}

Json results_reply(const std::vector<db::SessionRow>& rows) {
  Json items = Json::array();
  for (const db::SessionRow& row : rows) items.push_back(result_item(row));
  return Json{{"results", std::move(items)}};
}

}  // namespace kivo::records_api
