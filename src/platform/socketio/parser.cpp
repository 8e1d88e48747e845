#include "platform/socketio/parser.h"

#include <array>
#include <charconv>
#include <optional>

namespace kivo::sio {

namespace {

constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves every binary value out of `value` into `out`, leaving placeholders behind.
void extract_binaries(Json& value, std::vector<std::shared_ptr<const engine::Bytes>>& out) {
  if (is_bytes(value)) {
    auto bytes = std::make_shared<const engine::Bytes>(std::move(value.get_binary()));
    Json placeholder = Json::object();
    placeholder["_placeholder"] = true;
    placeholder["num"] = out.size();
    out.push_back(std::move(bytes));
    value = std::move(placeholder);
  } else if (value.is_array()) {
    for (auto& v : value) extract_binaries(v, out);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.items()) extract_binaries(v, out);
  }
}

// Puts the received attachments in place of their placeholders; each attachment may be used once.
void insert_binaries(Json& value, std::vector<engine::Bytes>& buffers, std::vector<bool>& used) {
  if (value.is_object()) {
    auto ph = value.find("_placeholder");
    if (ph != value.end() && ph->is_boolean() && ph->get<bool>()) {
      auto num = value.find("num");
      if (num == value.end() || !num->is_number_unsigned() || num->get<std::uint64_t>() >= buffers.size()) {
        throw DecodeError("illegal attachments");
      }
      auto n = num->get<std::size_t>();
      if (used[n]) throw DecodeError("attachment used twice");
      used[n] = true;
      value = Json::binary(std::move(buffers[n]));
      return;
    }
    for (auto& [k, v] : value.items()) insert_binaries(v, buffers, used);
  } else if (value.is_array()) {
    for (auto& v : value) insert_binaries(v, buffers, used);
  }
}

// True when the JSON text nests arrays or objects deeper than `limit` (strings are skipped).
bool too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool payload_valid(PacketType type, const std::optional<Json>& data) {
  switch (type) {
    case PacketType::kConnect:
      return !data || data->is_object();
    case PacketType::kDisconnect:
      return !data;
    case PacketType::kConnectError:
      return data && (data->is_string() || data->is_object());
    case PacketType::kEvent:
    case PacketType::kBinaryEvent: {
      if (!data || !data->is_array() || data->empty()) return false;
      const Json& name = data->front();
      if (name.is_number()) return true;
      if (!name.is_string()) return false;
      for (auto r : kReservedEvents) {
        if (name.get_ref<const std::string&>() == r) return false;
      }
      return true;
    }
    case PacketType::kAck:
    case PacketType::kBinaryAck:
      return data && data->is_array();
  }
  return false;
}

// About the length of `value`'s JSON text (exact for texts that need no escapes), so that a packet's text
// is allocated once rather than regrown while it is written.
std::size_t json_size_hint(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2 + value.size();
      for (const auto& v : value) n += json_size_hint(v);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2 + value.size();
      for (const auto& [k, v] : value.items()) n += k.size() + 3 + json_size_hint(v);
      return n;
    }
    default:
      return 24;  // numbers, literals, placeholders
  }
}

// The head of a packet's text: type, attachment count, namespace, acknowledgement id.
std::string packet_head(PacketType type, std::size_t attachments, const std::string& nsp,
                        const std::optional<std::uint64_t>& id, std::size_t data_size) {
  if (attachments > 0) {
    if (type == PacketType::kEvent) type = PacketType::kBinaryEvent;
    if (type == PacketType::kAck) type = PacketType::kBinaryAck;
  }
  std::string text;
  text.reserve(32 + nsp.size() + data_size);
  text.push_back(static_cast<char>('0' + static_cast<int>(type)));
  if (type == PacketType::kBinaryEvent || type == PacketType::kBinaryAck) {
    text += std::to_string(attachments);
    text.push_back('-');
  }
  if (!nsp.empty() && nsp != "/") {
    text += nsp;
    text.push_back(',');
  }
  if (id) text += std::to_string(*id);
  return text;
}

// True when the serializer would write `s` as it is between its quotes: printable ASCII, no quote or
// backslash.
bool plain_text(const std::string& s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes JSON text into a packet's text exactly as Json::dump writes it (compact, invalid UTF-8
// replaced): lists, maps and texts that need no escapes directly, everything else through the library's
// serializer, made only when a value needs it (it looks up the locale and allocates when made).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& text) : text_(text) {}

  // A text that is no JSON value of its own (a key, an event's name).
  void text(const std::string& s) {
    if (!plain_text(s)) return serializer().dump(Json(s), false, false, 0);
    quoted(s);
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::string:
        if (!plain_text(v.get_ref<const std::string&>())) break;
        return quoted(v.get_ref<const std::string&>());
      case Json::value_t::array: {
        text_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) text_.push_back(',');
          first = false;
          value(item);
        }
        text_.push_back(']');
        return;
      }
      case Json::value_t::object: {
        text_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) text_.push_back(',');
          first = false;
          text(key);
          text_.push_back(':');
          value(item);
        }
        text_.push_back('}');
        return;
      }
      case Json::value_t::binary:
        if (auto digits = big_whole_number_digits(v)) {
          text_ += *digits;
          return;
        }
        break;
      default:
        break;
    }
    serializer().dump(v, false, false, 0);
  }

 private:
  using Serializer = nlohmann::detail::serializer<Json>;

  void quoted(const std::string& s) {
    text_.push_back('"');
    text_ += s;
    text_.push_back('"');
  }

  // Writes straight through into the text, so it interleaves with the appends above.
  Serializer& serializer() {
    if (!serializer_) {
      serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(text_), ' ',
                          Json::error_handler_t::replace);
    }
    return *serializer_;
  }

  std::string& text_;
  std::optional<Serializer> serializer_;
};

}  // namespace

EncodedPacket encode(Packet packet) {
  EncodedPacket out;
  if (packet.data) extract_binaries(*packet.data, out.attachments);
  std::string text = packet_head(packet.type, out.attachments.size(), packet.nsp, packet.id,
                                 packet.data ? json_size_hint(*packet.data) : 0);
  if (packet.data) JsonWriter(text).value(*packet.data);
  out.text = std::make_shared<const std::string>(std::move(text));
  return out;
}

EncodedPacket encode_event(const std::string& nsp, const std::string& event, std::vector<Json> args) {
  EncodedPacket out;
  std::size_t size = event.size() + 4;
  for (auto& a : args) {
    extract_binaries(a, out.attachments);
    size += 1 + json_size_hint(a);
  }
  std::string text = packet_head(PacketType::kEvent, out.attachments.size(), nsp, std::nullopt, size);
  JsonWriter json(text);
  // [event,args...] as the serializer writes a list.
  text.push_back('[');
  json.text(event);
  for (const auto& a : args) {
    text.push_back(',');
    json.value(a);
  }
  text.push_back(']');
  out.text = std::make_shared<const std::string>(std::move(text));
  return out;
}

std::optional<Packet> Decoder::add_text(std::string_view str) {
  if (pending_) throw DecodeError("text received while awaiting attachments");
  return accept(parse_text(str));
}

Decoder::ParsedText Decoder::parse_text(std::string_view str, ParseCharge* charge) {
  if (str.empty() || str[0] < '0' || str[0] > '6') throw DecodeError("unknown packet type");
  Packet p;
  p.type = static_cast<PacketType>(str[0] - '0');
  p.size = str.size();
  std::size_t i = 1;

  std::size_t attachments = 0;
  if (p.type == PacketType::kBinaryEvent || p.type == PacketType::kBinaryAck) {
    std::size_t dash = str.find('-', i);
    if (dash == std::string_view::npos || dash == i || dash - i > 6) throw DecodeError("illegal attachments");
    for (std::size_t k = i; k < dash; ++k) {
      if (!is_digit(str[k])) throw DecodeError("illegal attachments");
      attachments = attachments * 10 + static_cast<std::size_t>(str[k] - '0');
    }
    if (attachments < 1 || attachments > kMaxAttachments) throw DecodeError("illegal attachments");
    i = dash + 1;
  }

  if (i < str.size() && str[i] == '/') {
    std::size_t comma = str.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp.assign(str.substr(i));
      i = str.size();
    } else {
      p.nsp.assign(str.substr(i, comma - i));
      i = comma + 1;
    }
  }

  if (i < str.size() && is_digit(str[i])) {
    std::size_t start = i;
    while (i < str.size() && is_digit(str[i])) ++i;
    if (i - start > 15) throw DecodeError("illegal ack id");
    std::uint64_t id = 0;
    std::from_chars(str.data() + start, str.data() + i, id);
    p.id = id;
  }

  if (i < str.size()) {
    std::string_view json = str.substr(i);
    if (too_deep(json, kMaxDepth)) throw DecodeError("payload nested too deeply");
    // Whole numbers beyond 64 bits stay exact: handlers store and relay what the app sent.
    Json data = parse_json(json, /*allow_exceptions=*/false, BigWholeNumbers::kExact, charge);
    if (charge && charge->refused) throw DecodeError("payload values pass the memory budget");
    if (data.is_discarded()) throw DecodeError("invalid JSON payload");
    p.data = std::move(data);
  }

  if (!payload_valid(p.type, p.data)) throw DecodeError("invalid payload");
  return ParsedText{std::move(p), attachments};
}

std::optional<Packet> Decoder::accept(ParsedText parsed) {
  if (pending_) throw DecodeError("text received while awaiting attachments");
  Packet& p = parsed.packet;
  if (parsed.attachments > 0) {
    pending_ = std::move(p);
    expected_ = parsed.attachments;
    buffers_.clear();  // grows as the attachments arrive, not from the count the client announced
    return std::nullopt;
  }
  return p;
}

std::optional<Packet> Decoder::add_binary(engine::Bytes bytes) {
  if (!pending_) throw DecodeError("binary received while no attachment is awaited");
  pending_->size += bytes.size();
  buffers_.push_back(std::move(bytes));
  if (buffers_.size() < expected_) return std::nullopt;
  Packet p = std::move(*pending_);
  pending_.reset();
  std::vector<engine::Bytes> buffers = std::move(buffers_);
  buffers_.clear();
  std::vector<bool> used(buffers.size(), false);
  insert_binaries(*p.data, buffers, used);
  p.type = p.type == PacketType::kBinaryEvent ? PacketType::kEvent : PacketType::kAck;
  return p;
}

}  // namespace kivo::sio
