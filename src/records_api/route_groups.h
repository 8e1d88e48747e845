// The groups of record routes, each registered by its own function; `register_records_routes` makes the
// one access gate of the process and hands it to every group. Start-up thread only, before serving.
#pragma once

#include <memory>
#include <optional>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "records_api/access_gate.h"
#include "records_api/routes.h"

namespace kivo::records_api {

// Answers `handle()` while holding a ticket of `config.writes`, so that a stop lets the write finish; once
// a stop has begun, the write does not start and `refused` is the answer.
template <typename Handle>
http::Response as_record_write(const RecordsConfig& config, http::Response refused, Handle&& handle) {
  std::optional<RunningWork::Ticket> ticket;
  if (config.writes) {
    ticket = config.writes->begin();
    if (!ticket) return refused;
  }
  return handle();
}

// The answer's text when a write is refused because the server is stopping.
inline constexpr const char* STOPPING_MESSAGE = "The server is stopping; try again once it has started again";

// GET /history and GET /history/<filename>: fixed answers behind the gate.
http::Response get_history_list(AccessGate& gate, const http::Request& request);
http::Response get_history_file(AccessGate& gate, const http::Request& request);
void register_history_routes(http::Router& router, std::shared_ptr<AccessGate> gate);

// The record views: GET /insight/search, GET and DELETE /insight/session/<session_id>, GET
// /insight/audio/<session_id>. Each shows only the caller's own records; another owner's record is
// answered like a missing one.
http::Response search_insight(AccessGate& gate, const RecordsConfig& config, const http::Request& request);
http::Response get_insight_session(AccessGate& gate, const RecordsConfig& config,
                                   const http::Request& request);
http::Response delete_insight_session(AccessGate& gate, const RecordsConfig& config,
                                      const http::Request& request);
http::Response get_session_audio(AccessGate& gate, const RecordsConfig& config, const http::Request& request);
void register_record_routes(http::Router& router, std::shared_ptr<AccessGate> gate,
                            std::shared_ptr<const RecordsConfig> config);

// POST /insight/nl-search (the cloud service's query parser, else the local one, then the store's date
// selection and the keyword match) and its OPTIONS preflight answer. Registered only when the configuration
// has the cloud client.
http::Response nl_search_insight(AccessGate& gate, const RecordsConfig& config, const http::Request& request);
void register_nl_search_route(http::Router& router, std::shared_ptr<AccessGate> gate,
                              std::shared_ptr<const RecordsConfig> config);

// POST /generate_soap and its OPTIONS answer: no gate; the cloud service judges the caller's token.
// Takes the request's body, which it lets go of once parsed.
http::Response generate_soap(const RecordsConfig& config, http::Request& request);
void register_soap_routes(http::Router& router, std::shared_ptr<const RecordsConfig> config);

}  // namespace kivo::records_api
