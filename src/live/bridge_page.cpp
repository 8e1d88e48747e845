#include "live/bridge_page.h"

namespace kivo::live {
namespace {

constexpr std::string_view kVariable = "local_token";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// When a placeholder for the variable starts at `at` (its "{{"), answers the index just past its "}}";
// otherwise npos.
std::size_t placeholder_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (text.substr(i, kVariable.size()) != kVariable) return std::string_view::npos;
  i += kVariable.size();
  while (i < text.size() && is_blank(text[i])) ++i;
  if (text.substr(i, 2) != "}}") return std::string_view::npos;
  return i + 2;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_bridge_page(std::string_view page_template, std::string_view local_token) {
  const std::string value = html_escape(local_token);
  std::string out;
  out.reserve(page_template.size() + value.size());
  std::size_t copied = 0;
  for (std::size_t at = page_template.find("{{"); at != std::string_view::npos;
       at = page_template.find("{{", at + 1)) {
    const std::size_t end = placeholder_end(page_template, at);
    if (end == std::string_view::npos || at < copied) continue;
    out.append(page_template.substr(copied, at - copied));
    out += value;
    copied = end;
  }
  out.append(page_template.substr(copied));
  return out;
}

}  // namespace kivo::live
