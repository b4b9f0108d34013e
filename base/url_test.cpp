#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvelle::base {
namespace {

TEST(Url, PartsTable) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme, host;
    bool user, password, query;
  };
  const std::vector<Case> cases = {
      {"https://example.com/updates/", true, "https", "example.com", false, false, false},
      {"https://example.com/updates/?", true, "https", "example.com", false, false, true},
      {"https://example.com/updates/?a=1#x", true, "https", "example.com", false, false, true},
      {"https://example.com/updates/#?", true, "https", "example.com", false, false, false},
      {"https://user@example.com/", true, "https", "example.com", true, false, false},
      {"https://user:secret@example.com/", true, "https", "example.com", true, true, false},
      {"http://127.1:8080/updates/", true, "http", "127.1", false, false, false},
      {"http://[::1]:8080/updates/", true, "http", "[::1]", false, false, false},
      {"HTTPS://Example.COM/", true, "https", "Example.COM", false, false, false},
      {"http://0x7f.1/", true, "http", "0x7f.1", false, false, false},
      {"https://a.com\\@b.com/", true, "https", "b.com", true, false, false},
      // libcurl takes "updates" from the path as the host here; the written host is empty, so
      // every rule on hosts refuses it.
      {"https:///updates/", true, "https", "", false, false, false},
      {"http:/x/y", true, "http", "", false, false, false},
      {"https://@/x", false, "", "", false, false, false},
      // Escapes are not decoded: a rule sees what was written, never a nicer host.
      {"http://local%68ost/", true, "http", "local%68ost", false, false, false},
      {"https://", false, "", "", false, false, false},
      {"/updates/", false, "", "", false, false, false},
      {"not a url", false, "", "", false, false, false},
      {std::string("https://a\0b/", 12), false, "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<UrlParts> parts = parseUrl(c.text);
    ASSERT_EQ(parts.has_value(), c.parses);
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->hasUser, c.user);
    EXPECT_EQ(parts->hasPassword, c.password);
    EXPECT_EQ(parts->hasQuery, c.query);
  }
}

TEST(Url, OriginTable) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"https://example.com/updates/", "https://example.com:443"},
      {"HTTPS://Example.COM:443/x?y", "https://example.com:443"},
      {"https://user:secret@example.com/", "https://example.com:443"},
      {"http://example.com/", "http://example.com:80"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/a", "http://[::1]:8080"},
      {"ftp://example.com/", std::nullopt},
      {"/updates/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urlOrigin(c.text), c.origin) << c.text;
  }
}

TEST(Url, RedactionDropsUserInfoQueryAndFragment) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://example.com/updates/latest.json", "https://example.com/updates/latest.json"},
      {"https://user:secret@example.com/updates/", "https://example.com/updates/"},
      {"https://user@example.com", "https://example.com"},
      {"https://a:b@c@example.com:8443/x", "https://example.com:8443/x"},
      {"https://a.com\\@b.com/", "https://b.com/"},
      {"https://cdn.example.com/f?X-Amz-Signature=abc&X-Amz-Credential=k", "https://cdn.example.com/f"},
      {"https://example.com/f?", "https://example.com/f"},
      {"https://example.com/f#token=abc", "https://example.com/f"},
      {"https://u:p@example.com?sig=1", "https://example.com"},
      {"//u:p@example.com/f?sig=1", "//example.com/f"},
      {"/files/abc?sig=1", "/files/abc"},
      {"files/a@b", "files/a@b"},  // a relative path has no user-info
      {"https://example.com/@scope/x", "https://example.com/@scope/x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactedUrl(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace quorvelle::base
