// Who the caller is and which records are theirs.
//
// The owner id is the `user_id` claim of an access token's payload (a JWT, optionally preceded by "bearer "
// in any letter case). It is read without testing the token's signature or expiry: on the HTTP record
// routes the access gate has had the cloud service vouch for the token first. `_owned_row` gives a row only
// to its owner, so another owner's record looks exactly like a missing one, and a row without an owner
// belongs to nobody.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database/session_store.h"
#include "platform/http/message.h"
#include "platform/json.h"

namespace kivo::records_api {

// The owner id in `token`, or nothing when there is no token or it cannot be read. Never throws.
std::optional<std::int64_t> _uid_from_token(const std::string& token) noexcept;
std::optional<std::int64_t> _uid_from_token(const std::optional<std::string>& token) noexcept;
// For a token that arrives as a JSON value (an event's field): nothing unless it is a text.
std::optional<std::int64_t> _uid_from_token(const Json& token) noexcept;

// The owner id of the request's Authorization header, read afresh on every call.
std::optional<std::int64_t> _caller_uid(const http::Request& request);

// The row `session_id` of the store in `dir` when `owner` is given and owns it; otherwise nothing, and
// without an owner the store is not read. Store failures (db::StoreError) pass to the caller.
std::optional<db::SessionRow> _owned_row(const std::filesystem::path& dir, std::int64_t session_id,
                                         std::optional<std::int64_t> owner);

}  // namespace kivo::records_api
