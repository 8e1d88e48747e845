// Request targets as text: percent-decoding and the split of a query string into its key/value pairs,
// shared by the HTTP server (for Request::path and Request::query) and the WebSocket upgrade, which reads
// its query straight from the target. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::http {

// Turns each "%XY" (two hexadecimal digits) into its byte and, when `plus_is_space`, each "+" into a space;
// anything else, a malformed "%" included, stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);

// The pairs of "k=v&k2=v2" in order, both sides percent-decoded with "+" as a space. An item without "="
// has an empty value; empty items are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace kivo::http
