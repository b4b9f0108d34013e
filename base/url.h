// RFC 3986 URL parsing on libcurl's URL API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::base {

struct UrlParts {
  std::string scheme;  // lower case
  // The host exactly as written in the text (brackets of an IPv6 literal kept). libcurl would
  // normalise numeric hosts (127.1 becomes 127.0.0.1), and rules on hosts must see the text.
  std::string host;
  bool hasUser = false;
  bool hasPassword = false;
  bool hasQuery = false;  // a bare "?" counts
};

// Nothing when the text is not a URL with a scheme.
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace quorvelle::base
