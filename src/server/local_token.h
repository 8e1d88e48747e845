// The trust token: 32 lower-case hexadecimal digits of 16 bytes from the system's cryptographic random
// source, made once per start, and its file `.local_token` in the data directory, from which clients on
// this machine learn it. The server never reads the file back.
//
// Start-up thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::server {

inline constexpr const char* LOCAL_TOKEN_FILE = ".local_token";

// A new token. Throws std::runtime_error when no secure random source answers (never a weak token).
std::string make_local_token();

// LOCAL_TOKEN_PATH: `data_dir`/.local_token.
std::filesystem::path local_token_path(const std::filesystem::path& data_dir);

// Replaces `file` with exactly `token` (no line end), readable and writable by the owner only. The content
// goes to a temporary file beside it that is renamed over the old one, so a reader never sees a partial
// token and an existing file's wider permissions are not kept. Returns the system's description of a
// failure, or nothing on success; on failure no temporary file is left behind.
std::optional<std::string> write_local_token(const std::filesystem::path& file, std::string_view token);

}  // namespace kivo::server
