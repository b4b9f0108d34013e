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

}  // namespace
}  // namespace quorvelle::base
