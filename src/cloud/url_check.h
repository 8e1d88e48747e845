// Whether the cloud client can send a request to a URL at all: a well-formed http:// or https:// URL that
// names a host. Start-up judges the configured URLs with it, so that a typo in a setting is reported once,
// when the server starts, instead of as a library's message in the answer to a clinician's request.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::cloud {

// Nothing when `url` can be used; otherwise why not, as a phrase ("is not a URL", "is not an http:// or
// https:// URL", "names no host").
std::optional<std::string> url_problem(std::string_view url);

}  // namespace kivo::cloud
