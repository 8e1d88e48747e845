#include "records_api/soap_note.h"

#include <vector>

#include "platform/unicode.h"

namespace kivo::records_api {
namespace {

std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
    out.append(text.substr(from, at - from));
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string_view language_directive(const Json& language) {
  if (language.is_string()) {
    const auto& value = language.get_ref<const std::string&>();
    for (const auto& entry : LANG_INSTRUCTIONS)
      if (entry.language == value) return entry.directive;
  }
  for (const auto& entry : LANG_INSTRUCTIONS)
    if (entry.language == DEFAULT_LANGUAGE) return entry.directive;
  return {};
}

std::string build_soap_context(std::string_view directive, std::string_view context,
                               std::string_view extra_context, bool correct) {
  // The joins are made on views of the pieces and the text is written once at the end: a context of many
  // megabytes is copied once, not once per join. Each piece is whole UTF-8, so trimming the pieces at
  // either end trims the text they make.
  std::vector<std::string_view> c{context};
  auto trim_pieces = [&c] {
    while (!c.empty() && (c.front() = unicode::trim_start(c.front())).empty()) c.erase(c.begin());
    while (!c.empty() && (c.back() = unicode::trim_end(c.back())).empty()) c.pop_back();
  };
  if (!extra_context.empty()) {
    c.insert(c.begin(), {extra_context, "\n\n"});
    trim_pieces();
  }
  if (correct) {
    c.insert(c.begin(), {CORRECTION_DIRECTIVE, "\n\n"});
    trim_pieces();
  }
  std::size_t size = 0;
  for (std::string_view piece : c) size += piece.size();
  if (size == 0) return std::string(directive);
  // The directive stands before and after the rest, so it is the first and the last thing the model reads.
  std::string out;
  out.reserve(2 * directive.size() + 4 + size);
  out.append(directive).append("\n\n");
  for (std::string_view piece : c) out.append(piece);
  out.append("\n\n").append(directive);
  return out;
}

std::pair<std::optional<std::string>, std::string> _split_correction(std::string_view text) {
  const std::size_t at = text.find(CORRECTION_MARK_S);
  if (at == std::string_view::npos) return {std::nullopt, std::string(text)};
  std::string corrected = unicode::trim(remove_all(text.substr(0, at), CORRECTION_MARK_T));
  std::string note = unicode::trim(text.substr(at + CORRECTION_MARK_S.size()));
  if (note.empty())
    return {std::nullopt, unicode::trim(remove_all(remove_all(text, CORRECTION_MARK_T), CORRECTION_MARK_S))};
  if (corrected.empty()) return {std::nullopt, std::move(note)};
  return {std::move(corrected), std::move(note)};
}

std::string cloud_error_message(int status, const std::string& body) {
  const Json parsed = parse_json(body, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return "HTTP " + std::to_string(status);
  const auto it = parsed.find("error");
  if (it == parsed.end() || it->is_null()) return body;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kivo::records_api
