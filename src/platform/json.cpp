#include "platform/json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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

// A text of at least this many characters is decoded by long_text, outside nlohmann's lexer.
constexpr std::size_t kLongText = 64 * 1024;

// Texts of the source decoded ahead, by their place among its texts (keys and values, in order).
struct DecodedText {
  std::size_t ordinal;
  std::string value;
};

// Appends the UTF-8 form of `cp`.
void put_utf8(std::string& out, char32_t cp);

// The value of the JSON text literal `body` (between its quotes), or nothing when it holds anything that
// RFC 8259 and nlohmann's lexer refuse: a raw control character, an unknown escape, a lone surrogate,
// or bytes that are not UTF-8 (overlong forms and surrogates included). The value is never longer than
// its literal, so it is made in one allocation.
std::optional<std::string> long_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto cont = [&](std::size_t at) {
    return at < body.size() && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80;
  };
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > body.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = body[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // A run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < body.size()) {
        const auto d = static_cast<unsigned char>(body[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(body.substr(i, j - i));
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      const char e = body[i + 1];
      const char* simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
      const char* hit = nullptr;
      for (const char* p = simple; *p; p += 2)
        if (*p == e) hit = p;
      if (hit) {
        out += hit[1];
        i += 2;
        continue;
      }
      if (e != 'u') return std::nullopt;
      int unit = hex4(i + 2);
      if (unit < 0) return std::nullopt;
      i += 6;
      char32_t cp = static_cast<char32_t>(unit);
      if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 1 >= body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
        const int low = hex4(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        i += 6;
        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      }
      put_utf8(out, cp);
    } else if (c < 0x80) {
      return std::nullopt;  // a raw control character (a quote ends the literal before this)
    } else {
      std::size_t len = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        const auto d = static_cast<unsigned char>(i + 1 < body.size() ? body[i + 1] : 0);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return std::nullopt;
        len = 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        const auto d = static_cast<unsigned char>(i + 1 < body.size() ? body[i + 1] : 0);
        if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return std::nullopt;
        len = 4;
      } else {
        return std::nullopt;
      }
      for (std::size_t k = 1; k < len; ++k)
        if (!cont(i + k)) return std::nullopt;
      out.append(body.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Where each key of a map being built stands among its members, so that a member is found by its key in
// constant time: the map itself is a list kept in order, searched member by member, and a body of one map
// with 100k distinct keys took that many searches of up to 100k members. Small maps are searched as they
// are; the index starts when one grows past kIndexFrom members.
class KeyIndex {
 public:
  using Members = std::vector<std::pair<std::string, Json>>;

  // The value of the member named `key`, appended (null) when there is none yet: a key given twice keeps
  // its first place and takes the later value, as the library's own maps do.
  Json& member(Members& members, Json::string_t& key) {
    const std::string_view k = key;
    if (slots_.empty() && members.size() < kIndexFrom) {
      for (auto& m : members)
        if (m.first == k) return m.second;
      members.emplace_back(std::move(key), nullptr);
      return members.back().second;
    }
    if ((members.size() + 1) * 2 > slots_.size()) rebuild(members);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(k)&mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = static_cast<std::uint32_t>(members.size() + 1);
        members.emplace_back(std::move(key), nullptr);
        return members.back().second;
      }
      if (members[slot - 1].first == k) return members[slot - 1].second;
    }
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  void rebuild(const Members& members) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(64, members.size() * 4)), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t at = std::hash<std::string_view>{}(members[i].first) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<std::uint32_t> slots_;  // 0: free; otherwise a member's place + 1
};

// Builds the value as nlohmann's own DOM parser does, but moves each text out of the lexer instead of
// copying it: a body holding one large text (a SOAP context, a saved transcript) is then held once beside
// its source instead of twice. Lists and maps deeper than kMaxJsonDepth are refused as they start.
//
// A map's members are gathered in a list of their own and moved into the map when it closes, in one
// allocation: the map's own list holds its keys const, so each time it grew it copied every member, a
// large text beside it included.
class MovingBuilder {
 public:
  // Thrown out of the parse when `charge` refuses what the values have grown to.
  struct Refused {};

  MovingBuilder(Json& root, std::vector<DecodedText>* decoded, BigWholeNumbers big_whole_numbers,
                ParseCharge* charge)
      : root_(root),
        decoded_(decoded),
        exact_(big_whole_numbers == BigWholeNumbers::kExact),
        charge_(charge) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  // The library reads an integer literal beyond 64 bits as a floating-point number and hands its text
  // here with the value; when told to, it is kept as it was written.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (exact_ && text.find_first_of(".eE") == std::string::npos) return put(big_whole_number(text));
    return put(v);
  }
  bool string(Json::string_t& v) {
    Json::string_t& text = decoded_or(v);
    count(heap_text(text));
    return put(std::move(text));
  }
  bool binary(Json::binary_t& v) {
    count(v.size());
    return put(Json::binary(std::move(v)));
  }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& k) {
    Frame& top = stack_.back();
    Json::string_t& name = decoded_or(k);
    // The member waits in a growing list, then stands in the map; its place in the index.
    count(3 * sizeof(Json::object_t::value_type) + 4 * sizeof(std::uint32_t) + heap_text(name));
    member_ = &top.index.member(top.members, name);
    return true;
  }
  bool end_object() {
    Frame& top = stack_.back();
    auto& map = top.value->get_ref<Json::object_t&>();
    map.reserve(top.members.size());
    for (auto& m : top.members) map.emplace_back(std::move(m.first), std::move(m.second));
    return close();
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Kept as the kind nlohmann's own parser would throw (its id tells), to be thrown once sax_parse returns.
    if (e.id / 100 == 4) {
      error_ = std::make_exception_ptr(static_cast<const nlohmann::detail::out_of_range&>(e));
    } else {
      error_ = std::make_exception_ptr(static_cast<const nlohmann::detail::parse_error&>(e));
    }
    return false;
  }

  std::exception_ptr error() const { return error_; }

 private:
  // A list or map being built. A map's members wait in `members`; a list's items go straight into it.
  struct Frame {
    Json* value;
    KeyIndex::Members members;
    KeyIndex index;
  };

  // The text decoded ahead in the place of this one (an empty text in the source parsed), or `v` itself.
  Json::string_t& decoded_or(Json::string_t& v) {
    const std::size_t ordinal = texts_++;
    if (decoded_ && next_decoded_ < decoded_->size() && (*decoded_)[next_decoded_].ordinal == ordinal)
      return (*decoded_)[next_decoded_++].value;
    return v;
  }

  // What a text holds beside its node: nothing when short enough to live in it.
  static std::uint64_t heap_text(const std::string& text) { return text.size() < 16 ? 0 : text.size() + 1; }

  // The values have grown by `bytes`: charged ahead in steps, so that the budget is asked once per step.
  void count(std::uint64_t bytes) {
    size_ += bytes;
    if (!charge_ || size_ <= charged_) return;
    constexpr std::uint64_t kStep = 1 << 20;
    if (!charge_->grow(size_ + kStep)) throw Refused{};
    charged_ = size_ + kStep;
  }

  template <typename V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      count(3 * sizeof(Json));  // a list grows by doubling: its old room and the new one, while it grows
      auto& items = top.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(Json::value_t kind) {
    // The depth is the number of lists and maps around the one that starts here.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
      throw std::invalid_argument("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
    count(64);  // the list or map itself
    Json* value = place(Json(kind));
    stack_.push_back(Frame{value, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<DecodedText>* decoded_;
  const bool exact_;
  std::size_t texts_ = 0;
  std::size_t next_decoded_ = 0;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
  std::exception_ptr error_;
  ParseCharge* charge_;
  std::uint64_t size_ = sizeof(Json);  // of the values built so far
  std::uint64_t charged_ = 0;
};

// Finds the long texts of `text` and decodes them; `skeleton` is then `text` with each of them written as
// an empty text. Left alone: a text that does not decode (nlohmann then reports it), or no long text at all
// (`skeleton` stays empty). A '"' outside a text always opens one, so the scan keeps in step with the
// lexer on any input it accepts, and the skeleton holds the same tokens as the source.
std::vector<DecodedText> decode_long_texts(std::string_view text, std::string& skeleton) {
  std::vector<DecodedText> decoded;
  std::size_t copied = 0;
  std::size_t ordinal = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    std::size_t close = open + 1;
    for (;;) {
      close = text.find_first_of("\"\\", close);
      if (close == std::string_view::npos || text[close] == '"') break;
      close += 2;  // an escape: the next character cannot end the text
    }
    if (close == std::string_view::npos) break;  // unterminated: the lexer says so
    const std::string_view body = text.substr(open + 1, close - open - 1);
    if (body.size() >= kLongText) {
      if (std::optional<std::string> value = long_text(body)) {
        skeleton.append(text.substr(copied, open - copied)).append("\"\"");
        copied = close + 1;
        decoded.push_back(DecodedText{ordinal, std::move(*value)});
      }
    }
    ++ordinal;
    open = close + 1;
  }
  if (!decoded.empty()) skeleton.append(text.substr(copied));
  return decoded;
}

void put_utf8(std::string& out, char32_t cp) {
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

}  // namespace

// Reads the small texts that peers send most (maps and lists of texts, whole numbers and literals) in one
// pass over the characters, taking each plain text in one piece: the library's lexer takes a character at
// a time, keeping a copy of each token for its error messages, and was most of a relayed event's cost.
// Gives nothing for whatever it does not read exactly as the library does (a fraction or exponent, a
// number of more than 18 digits, lists and maps nested beyond kMaxJsonDepth) and for every malformed
// text: the library then reads that one, and reports it, as it always has.
class QuickParser {
 public:
  explicit QuickParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> parse() {
    Json root;
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // `depth`: the lists and maps around this value.
  bool value(Json& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        Json::string_t s;
        if (!text(s)) return false;
        out = std::move(s);
        return true;
      }
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case 't':
        return literal("true", out, true);
      case 'f':
        return literal("false", out, false);
      case 'n':
        return literal("null", out, nullptr);
      default:
        return number(out);
    }
  }

  template <typename V>
  bool literal(std::string_view word, Json& out, V v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    out = v;
    return true;
  }

  // A whole number of at most 18 digits: within 64 bits whatever the digits. Positive ones are unsigned
  // and negative ones signed, as the library makes them.
  bool number(Json& out) {
    const char* s = p_;
    const bool negative = *s == '-';
    if (negative) ++s;
    const char* digits = s;
    if (s == end_ || !is_digit(*s)) return false;
    if (*s == '0') {
      ++s;
    } else {
      while (s != end_ && is_digit(*s)) ++s;
    }
    if (s - digits > 18) return false;
    if (s != end_ && (is_digit(*s) || *s == '.' || *s == 'e' || *s == 'E')) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d != s; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    p_ = s;
    return true;
  }

  // A text literal, `p_` at its opening quote. A plain one (printable ASCII without escapes) is taken as it
  // stands; any other goes through long_text, which accepts and decodes exactly what the library does.
  bool text(Json::string_t& out) {
    const char* start = ++p_;
    const char* s = start;
    while (s != end_) {
      const auto c = static_cast<unsigned char>(*s);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++s;
    }
    if (s == end_) return false;
    if (*s == '"') {
      out.assign(start, s);
      p_ = s + 1;
      return true;
    }
    while (s != end_ && *s != '"') {
      if (*s == '\\' && ++s == end_) return false;
      ++s;
    }
    if (s == end_) return false;
    std::optional<std::string> decoded =
        long_text(std::string_view(start, static_cast<std::size_t>(s - start)));
    if (!decoded) return false;
    out = std::move(*decoded);
    p_ = s + 1;
    return true;
  }

  // Members as MovingBuilder gathers them: a key given twice keeps its first place and takes the later
  // value.
  bool object(Json& out, int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    KeyIndex::Members members;
    KeyIndex index;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      Json::string_t key;
      if (!text(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(index.member(members, key), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    out = Json(Json::value_t::object);
    auto& map = out.get_ref<Json::object_t&>();
    map.reserve(members.size());
    for (auto& m : members) map.emplace_back(std::move(m.first), std::move(m.second));
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++p_;
    Json list(Json::value_t::array);
    auto& items = list.get_ref<Json::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = std::move(list);
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    out = std::move(list);
    return true;
  }

  const char* p_;
  const char* end_;
};

// nlohmann's lexer keeps two growing copies of the text it reads (decoded, and raw for its error
// messages), so a body holding one long text cost four times its size to parse. Long texts are decoded
// here instead, each into a buffer of its own size, and the rest goes through nlohmann.
Json parse_json(std::string_view text, bool allow_exceptions, BigWholeNumbers big_whole_numbers,
                ParseCharge* charge) {
  // A parse that is charged goes the long way, which asks the budget as it builds.
  if (!charge && text.size() < kLongText) {
    if (std::optional<Json> quick = QuickParser(text).parse()) return std::move(*quick);
  }
  Json result;
  try {
    std::string skeleton;
    std::vector<DecodedText> decoded;
    if (text.size() >= kLongText) decoded = decode_long_texts(text, skeleton);
    MovingBuilder builder(result, decoded.empty() ? nullptr : &decoded, big_whole_numbers, charge);
    if (!Json::sax_parse(decoded.empty() ? text : std::string_view(skeleton), &builder)) {
      if (allow_exceptions && builder.error()) std::rethrow_exception(builder.error());
      return Json(Json::value_t::discarded);
    }
  } catch (const std::invalid_argument&) {
    if (allow_exceptions) throw;
    return Json(Json::value_t::discarded);
  } catch (const MovingBuilder::Refused&) {
    charge->refused = true;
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

// Writes the code points of `s` that start in [from, until), escaped; returns where the next one starts.
std::size_t write_string_part(std::string& out, const std::string& s, std::size_t from, std::size_t until,
                              bool ensure_ascii) {
  std::size_t i = from;
  while (i < until) {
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
      put_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_escaped_code_unit(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_escaped_code_unit(out, 0xD800 + (v >> 10));
      append_escaped_code_unit(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return i;
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  write_string_part(out, s, 0, s.size(), ensure_ascii);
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

namespace {
// Characters of a map's text written at a time.
constexpr std::size_t kStreamPart = 64 * 1024;
}  // namespace

PythonJsonStream::PythonJsonStream(const Json& value, bool ensure_ascii)
    : value_(value), ascii_(ensure_ascii), member_(value.begin()) {}

void PythonJsonStream::produce() {
  if (!started_) {
    started_ = true;
    if (!value_.is_object()) {
      write_value(pending_, value_, ascii_);
      done_ = true;
    } else {
      pending_ += '{';
    }
    return;
  }
  if (text_) {
    text_at_ = write_string_part(pending_, *text_, text_at_, std::min(text_->size(), text_at_ + kStreamPart),
                                 ascii_);
    if (text_at_ >= text_->size()) {
      pending_ += '"';
      text_ = nullptr;
      ++member_;
    }
    return;
  }
  if (member_ == value_.end()) {
    pending_ += '}';
    done_ = true;
    return;
  }
  if (member_ != value_.begin()) pending_ += ", ";
  write_string(pending_, member_.key(), ascii_);
  pending_ += ": ";
  if (member_.value().is_string()) {
    pending_ += '"';
    text_ = &member_.value().get_ref<const std::string&>();
    text_at_ = 0;
  } else {
    write_value(pending_, member_.value(), ascii_);
    ++member_;
  }
}

std::size_t PythonJsonStream::read(char* out, std::size_t max) {
  std::size_t given = 0;
  while (given < max) {
    if (pending_at_ == pending_.size()) {
      if (done_) break;
      pending_.clear();
      pending_at_ = 0;
      produce();
      continue;
    }
    const std::size_t n = std::min(max - given, pending_.size() - pending_at_);
    std::memcpy(out + given, pending_.data() + pending_at_, n);
    pending_at_ += n;
    given += n;
  }
  return given;
}

std::uint64_t PythonJsonStream::size_of(const Json& value, bool ensure_ascii) {
  PythonJsonStream stream(value, ensure_ascii);
  auto scratch = std::make_unique_for_overwrite<char[]>(kStreamPart);
  std::uint64_t total = 0;
  while (const std::size_t n = stream.read(scratch.get(), kStreamPart)) total += n;
  return total;
}

}  // namespace kivo
