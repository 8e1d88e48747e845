#include "platform/json.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kivo {

bool is_given(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
  }
  return false;
}

namespace {

// The library's reader of a JSON text into a Json, which also limits the depth and, when told to, keeps
// integer literals beyond 64 bits as they were written. The library reads such a literal as a
// floating-point number and hands its text here with the value.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  DomBuilder(Json& root, bool allow_exceptions, BigWholeNumbers big_whole_numbers)
      : Base(root, allow_exceptions), exact_(big_whole_numbers == BigWholeNumbers::kExact) {}

  bool start_object(std::size_t elements) {
    deeper();
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    deeper();
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool number_float(double value, const std::string& text) {
    if (exact_ && text.find_first_of(".eE") == std::string::npos) {
      Json number = big_whole_number(text);
      return Base::binary(number.get_binary());
    }
    return Base::number_float(value, text);
  }

 private:
  void deeper() {
    if (++depth_ > kMaxJsonDepth)
      throw std::invalid_argument("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  }

  const bool exact_;
  int depth_ = 0;
};

}  // namespace

Json parse_json(std::string_view text, bool allow_exceptions, BigWholeNumbers big_whole_numbers) {
  Json result;
  try {
    DomBuilder builder(result, allow_exceptions, big_whole_numbers);
    const bool read = Json::sax_parse(text, &builder);
    if (!read || builder.is_errored()) return Json(Json::value_t::discarded);
  } catch (const std::invalid_argument&) {
    if (allow_exceptions) throw;
    return Json(Json::value_t::discarded);
  }
  return result;
}

Json big_whole_number(std::string_view digits) {
  // Written out as it stands, so it must be a number and nothing else.
  const std::string_view magnitude = digits.substr(!digits.empty() && digits.front() == '-' ? 1 : 0);
  if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument("not a whole number");
  return Json::binary(ByteBuffer(digits.begin(), digits.end()), kBigWholeNumberSubtype);
}

std::optional<std::string_view> big_whole_number_digits(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kBigWholeNumberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_bytes(const Json& value) { return value.is_binary() && !big_whole_number_digits(value); }

const Json& field(const Json& object, const std::string& key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Json* mutable_field(Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

namespace {

void append_escaped_code_unit(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point or 0xFFFD for a malformed one, advancing i.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (ensure_ascii && cp == 0x7F)) {
      append_escaped_code_unit(out, cp);
    } else if (cp < 0x80 || !ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_escaped_code_unit(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_escaped_code_unit(out, 0xD800 + (v >> 10));
      append_escaped_code_unit(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v, bool ensure_ascii) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key(), ensure_ascii);
        out += ": ";
        write_value(out, it.value(), ensure_ascii);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e, ensure_ascii);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      break;
    case Json::value_t::binary: {
      if (auto digits = big_whole_number_digits(v)) {
        out += *digits;
        break;
      }
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        std::string t = v.dump();
        // Python writes whole floats with a fraction ("1.0"); nlohmann already does.
        out += t;
      }
      break;
    }
    case Json::value_t::discarded:
      out += "null";
      break;
    default:
      out += v.dump();
      break;
  }
}

}  // namespace

std::string python_json(const Json& value, bool ensure_ascii) {
  std::string out;
  write_value(out, value, ensure_ascii);
  return out;
}

}  // namespace kivo
