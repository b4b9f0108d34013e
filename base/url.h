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

// Where a secret given for `url` may go: "scheme://host:port", scheme and host in lower case, the
// scheme's own port when none is written. Nothing when the text is not an http or https URL with
// a host.
std::optional<std::string> urlOrigin(std::string_view url);

// `text` as it may go into an error's text or a log line: without user-info (user:password@) and
// without query and fragment, which may carry a pre-signed URL's signature or a token. Works on
// any text, a relative reference or one that does not parse included; the one way every URL
// reaches a text.
std::string redactedUrl(std::string_view text);

}  // namespace quorvelle::base
