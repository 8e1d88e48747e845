#include "server/local_token.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "platform/system_random.h"

namespace kivo::server {

std::string make_local_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1 && !system_random(bytes, sizeof bytes)) {
    throw std::runtime_error("no secure random source for the trust token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

std::filesystem::path local_token_path(const std::filesystem::path& data_dir) {
  return data_dir / LOCAL_TOKEN_FILE;
}

std::optional<std::string> write_local_token(const std::filesystem::path& file, std::string_view token) {
  // Whole under a temporary name first: an app window never reads half a token, and a start cut off
  // half-way leaves only the temporary file, which the next start removes.
  const std::filesystem::path temp = files::temporary_path(file);
  files::NewFile out(temp);
  int err = out.create_error();
  if (err == 0) err = out.write(token);
  if (err == 0) err = out.commit();
  if (err == 0) {
    err = files::rename_replacing(temp, file);
    if (err != 0) files::remove_file(temp);
  }
  if (err != 0) return std::string(std::strerror(err));
  files::sync_directory(file.parent_path());
  return std::nullopt;
}

}  // namespace kivo::server
