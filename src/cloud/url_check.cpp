#include "cloud/url_check.h"

#include <curl/curl.h>

#include <memory>

namespace kivo::cloud {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, PartDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<std::string> url_problem(std::string_view url) {
  if (url.empty()) return "is empty";
  // The same parser the transfers use; white space and control characters are refused, as they are there.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return "could not be checked (out of memory)";
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return "is not a URL";
  switch (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0)) {
    case CURLUE_OK:
      break;
    case CURLUE_UNSUPPORTED_SCHEME:
      return "is not an http:// or https:// URL";
    case CURLUE_NO_HOST:
      return "names no host";
    default:
      return "is not a URL";
  }
  const std::optional<std::string> scheme = part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return "is not an http:// or https:// URL";
  const std::optional<std::string> host = part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "names no host";
  return std::nullopt;
}

}  // namespace kivo::cloud
