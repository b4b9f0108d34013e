#include "base/url.h"

#include <curl/curl.h>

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

}  // namespace quorvelle::base
