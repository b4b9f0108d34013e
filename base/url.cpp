#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace quorvelle::base {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool hasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(url, part, &value, 0);
  curl_free(value);
  return rc == CURLUE_OK;
}

// The host as it stands in the authority: after "//" and any userinfo, before a port. The "//"
// must follow the scheme directly: libcurl also takes "http:/host//x" as host "host", and a "//"
// further on would name a host that is not the one connected to. No authority means no host.
std::string writtenHost(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return {};
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool isScheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;

  UrlParts parts;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = scheme;
  curl_free(scheme);
  if (!hasPart(url.get(), CURLUPART_HOST)) return std::nullopt;
  parts.host = writtenHost(text);
  parts.hasUser = hasPart(url.get(), CURLUPART_USER);
  parts.hasPassword = hasPart(url.get(), CURLUPART_PASSWORD);
  // libcurl drops an empty query; a "?" before any "#" is a query all the same.
  size_t hash = text.find('#');
  parts.hasQuery = hasPart(url.get(), CURLUPART_QUERY) || text.substr(0, hash).find('?') != std::string_view::npos;
  return parts;
}

std::optional<std::string> urlOrigin(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string parts[3];
  const CURLUPart wanted[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* value = nullptr;
    if (curl_url_get(url.get(), wanted[i], &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    parts[i] = value;
    curl_free(value);
    for (char& c : parts[i]) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if ((parts[0] != "http" && parts[0] != "https") || parts[1].empty()) return std::nullopt;
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

std::string redactedUrl(std::string_view text) {
  std::string result(text.substr(0, text.find_first_of("?#")));
  // The authority follows "//" at the start (a scheme-relative reference) or right after the
  // scheme; it ends at the first "/", and user-info is whatever precedes its last "@".
  size_t start = std::string::npos;
  if (result.starts_with("//")) {
    start = 2;
  } else if (size_t colon = result.find(':'); colon != std::string::npos && result.compare(colon + 1, 2, "//") == 0 &&
                                                 isScheme(std::string_view(result).substr(0, colon))) {
    start = colon + 3;
  }
  if (start == std::string::npos) return result;
  const size_t end = std::min(result.find('/', start), result.size());
  const size_t at = result.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) result.erase(start, at + 1 - start);
  return result;
}

}  // namespace quorvelle::base
