// The owner-id reader on arbitrary tokens. The first input byte picks how the rest is used: as the whole
// token, or as the payload of a token ("bearer h.<payload in base64url>.s"), so the JSON reading is reached
// on every input. The streaming reader must agree with a reading of the whole document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base64.h"
#include "platform/json.h"
#include "records_api/caller_identity.h"
#include "records_api/whole_number.h"

namespace {

// What the owner id of `payload` must be, read from the whole document; nothing to compare when the
// document holds a number whose literal the document no longer shows (a float or an out-of-range integer).
struct Expected {
  bool comparable = true;
  std::optional<std::int64_t> uid;
};

Expected expected_uid(const std::string& payload) {
  const kivo::Json doc = kivo::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("user_id")) return {};
  const kivo::Json& v = doc["user_id"];
  if (v.is_number_integer() && !v.is_number_unsigned()) return {true, v.get<std::int64_t>()};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return {true, std::nullopt};
    return {true, static_cast<std::int64_t>(u)};
  }
  if (v.is_number_float()) return {false, std::nullopt};
  if (v.is_string()) return {true, kivo::records_api::parse_whole_number(v.get<std::string>())};
  return {true, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)kivo::records_api::_uid_from_token(rest);
    (void)kivo::records_api::_uid_from_token(kivo::Json(rest));
    return 0;
  }
  std::string encoded = kivo::base64::encode_url(rest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();  // JWTs drop the padding
  const std::optional<std::int64_t> uid = kivo::records_api::_uid_from_token("Bearer h." + encoded + ".s");
  const Expected want = expected_uid(rest);
  if (want.comparable && uid != want.uid) std::abort();
  if (!want.comparable && uid) {
    // A float member: its whole part, when it fits.
    const double d = kivo::Json::parse(rest)["user_id"].get<double>();
    if (static_cast<double>(*uid) != std::trunc(d)) std::abort();
  }
  return 0;
}
