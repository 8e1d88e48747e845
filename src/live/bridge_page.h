// The bridge page renderer: fills the one template variable of the bridge page, `local_token`, into the
// template text. A placeholder is "{{ local_token }}" with optional blanks inside the braces; the value is
// HTML-escaped so it is safe in text and in quoted attribute values. Other text is copied unchanged.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivo::live {

std::string html_escape(std::string_view text);

std::string render_bridge_page(std::string_view page_template, std::string_view local_token);

}  // namespace kivo::live
