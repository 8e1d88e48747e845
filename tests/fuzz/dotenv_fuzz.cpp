// The .env reader on arbitrary file text: every entry it gives has a variable name and a value the
// environment can hold, and applying them sets exactly the names they carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/dotenv.h"

namespace {
bool name_char(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '.';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = kivo::server::parse_dotenv(text);
  for (const auto& e : entries) {
    if (e.name.empty() || !name_char(e.name[0], true)) std::abort();
    for (char c : e.name)
      if (!name_char(c, false)) std::abort();
    if (e.value.find('\0') != std::string::npos) std::abort();
    // Values come from one line; only an escape in double quotes makes a line end.
    if (e.value.size() > size) std::abort();
  }
  kivo::server::MapEnvironment env;
  kivo::server::apply_dotenv(entries, /*override=*/true, env);
  for (const auto& e : entries)
    if (!env.get(e.name)) std::abort();
  if (env.vars().size() > entries.size()) std::abort();
  return 0;
}
