#include "client/http_redirect.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "base/url.h"

namespace quorvelle {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

[[noreturn]] void refuse(std::string_view location) {
  throw TransportError("redirect refused: " + base::redactedUrl(location));
}

}  // namespace

std::string followRedirect(std::string_view from, std::string_view location) {
  std::string base(from);
  std::string target(location);
  if (target.empty() || target.find('\0') != std::string::npos) refuse(location);

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) refuse(location);
  // Setting a relative text on a handle that holds a URL resolves it against that URL.
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) refuse(location);
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> resolved = urlPart(url.get(), CURLUPART_URL);
  std::optional<base::UrlParts> current = base::parseUrl(from);
  if (!scheme || !resolved || !current) refuse(location);

  if (*scheme != "http" && *scheme != "https") refuse(location);
  if (*scheme == "http") {
    if (current->scheme == "https") refuse(location);
    // libcurl rewrites numeric hosts (127.1 becomes 127.0.0.1), so judge the host as written:
    // from the Location itself when it names one, else the current URL's.
    std::string host = current->host;
    if (std::optional<base::UrlParts> written = base::parseUrl(location)) {
      host = written->host;
    } else if (location.starts_with("//")) {
      std::optional<base::UrlParts> relative = base::parseUrl(current->scheme + ":" + target);
      host = relative ? relative->host : std::string();
    }
    if (!UpdateChannel::isLoopbackHost(host)) refuse(location);
  }
  return *resolved;
}

}  // namespace quorvelle
