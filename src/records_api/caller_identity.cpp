#include "records_api/caller_identity.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "platform/base64.h"
#include "platform/unicode.h"
#include "records_api/whole_number.h"

namespace kivo::records_api {
namespace {

bool starts_with_bearer(std::string_view text) {
  constexpr std::string_view kPrefix = "bearer ";
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> integer_part(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // -2^63 is representable; 2^63 is the first value past the range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (whole < -kTwo63 || whole >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// Streams through the payload's JSON and keeps only the top-level `user_id` member, so a payload of any
// size or depth costs no more than one pass and no document in memory.
class UserIdReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The owner id after a successful parse: nothing unless the document is an object with a usable member.
  std::optional<std::int64_t> result() const { return root_is_object_ ? user_id_ : std::nullopt; }

  bool null() { return take(std::nullopt); }
  bool boolean(bool) { return take(std::nullopt); }  // not a number in JSON
  bool number_integer(number_integer_t value) { return take(value); }
  bool number_unsigned(number_unsigned_t value) {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return take(std::nullopt);
    return take(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t& text) {
    // An integer literal arrives here only when it does not fit 64 bits.
    if (text.find_first_of(".eE") == string_t::npos) return take(std::nullopt);
    return take(integer_part(value));
  }
  bool string(string_t& value) { return take(parse_whole_number(value)); }
  bool binary(binary_t&) { return take(std::nullopt); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (depth_ == 1) wanted_ = name == "user_id";
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // A value in a position: the root, a member of the root object, or something deeper.
  bool take(std::optional<std::int64_t> value) {
    if (depth_ == 0) return false;  // a scalar document is no object; nothing more to learn
    if (depth_ == 1 && wanted_) {
      user_id_ = value;  // the last of repeated members counts
      wanted_ = false;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      root_is_object_ = object;
      if (!object) return false;
    } else {
      take(std::nullopt);  // a list or map as `user_id` gives nothing
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  bool wanted_ = false;
  std::optional<std::int64_t> user_id_;
};

std::optional<std::int64_t> uid_from_text(const std::string& token) {
  std::string text = unicode::trim(token);
  if (starts_with_bearer(text)) text = unicode::trim(std::string_view(text).substr(7));

  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string::npos) return std::nullopt;
  const std::size_t end = text.find('.', first_dot + 1);
  std::string payload =
      text.substr(first_dot + 1, end == std::string::npos ? std::string::npos : end - first_dot - 1);
  while (payload.size() % 4 != 0) payload.push_back('=');

  const std::optional<std::string> json = base64::decode_url(payload);
  if (!json) return std::nullopt;
  UserIdReader reader;
  if (!Json::sax_parse(*json, &reader)) return std::nullopt;
  return reader.result();
}

}  // namespace

std::optional<std::int64_t> _uid_from_token(const std::string& token) noexcept {
  try {
    return uid_from_text(token);
  } catch (...) {
    return std::nullopt;  // out of memory on an absurd token: still only "no owner"
  }
}

std::optional<std::int64_t> _uid_from_token(const std::optional<std::string>& token) noexcept {
  if (!token) return std::nullopt;
  return _uid_from_token(*token);
}

std::optional<std::int64_t> _uid_from_token(const Json& token) noexcept {
  if (!token.is_string()) return std::nullopt;
  return _uid_from_token(token.get_ref<const std::string&>());
}

std::optional<std::int64_t> _caller_uid(const http::Request& request) {
  return _uid_from_token(request.header("Authorization"));
}

std::optional<db::SessionRow> _owned_row(const std::filesystem::path& dir, std::int64_t session_id,
                                         std::optional<std::int64_t> owner) {
  if (!owner) return std::nullopt;
  std::optional<db::SessionRow> row = db::get_session(dir, session_id);
  if (!row || row->owner_user_id != owner) return std::nullopt;
  return row;
}

}  // namespace kivo::records_api
