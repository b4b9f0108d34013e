// The sample app used from outside as an adopter's app is: flags that reach the update module
// through its public settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvelle/location/update_channel.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildResult;
using testing::HttpReply;
using testing::LoopbackServer;

// The path to the sample app's executable comes from the build as a macro. Each bundle gets a copy
// of it in place of its script.
const std::string sampleApp = QUORVELLE_SAMPLE_APP_EXE;
const std::string latestPath = "/updates/kivran-mac/latest.json";

// A bundle of the sample app reading from `source`, then `mirrors`.
fs::path makeSampleBundle(const fs::path& folder, const std::string& source, const std::vector<std::string>& mirrors) {
  // The script bundle provides the app folder layout and version 1.0. Its executable is then
  // overwritten by the sample app.
  const fs::path app = testing::makeScriptBundle(folder, testing::ScriptMode::exitsAtOnce, "1.0", folder / "marker");
  fs::copy_file(sampleApp, app / "Contents/MacOS/Quorvelle", fs::copy_options::overwrite_existing);
  // Writes the channel so the app asks the source first and then each mirror in turn. The channel
  // name matches the one in latestPath.
  UpdateChannel::write(app, "kivran-mac", source, mirrors);
  return app;
}

TEST(SampleAppTest, FeedHeadersGoToTheSourceOnlyAndAreNeverPrinted) {
  // Given as flags, or as the environment a version started by the helper inherits from the one
  // that took them as flags (never on its command line).
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
  };
  // The first case passes both headers as flags, one of them with no space after the colon. The
  // second passes them only through QUORVELLE_APP_FEED_HEADERS, one per line.
  const std::vector<Case> cases = {
      {{"--header", "X-Feed-Token:feed-secret", "--header", "Authorization: Bearer bearer-secret"}, {}},
      {{}, {"QUORVELLE_APP_FEED_HEADERS=X-Feed-Token: feed-secret\nAuthorization: Bearer bearer-secret\n"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    LoopbackServer source;
    LoopbackServer mirror;
    // Both servers answer 404, so the app falls through from the source to the mirror. That makes
    // exactly one request at each.
    source.reply(latestPath, HttpReply::withStatus(404));
    mirror.reply(latestPath, HttpReply::withStatus(404));
    const fs::path app = makeSampleBundle(dir.path() / "Apps", source.url("/updates/"), {mirror.url("/updates/")});
    const fs::path log = dir.path() / "app.log";

    // --log sends the app's log to a file, so the log can be searched for the secrets as well.
    std::vector<std::string> argv{(app / "Contents/MacOS/Quorvelle").string(), "--check", "--log", log.string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ChildResult ran = testing::runChild(argv, testing::scaledSeconds(60s), c.env);
    const auto asked = source.records();
    ASSERT_EQ(asked.size(), 1u) << ran.out << ran.err;
    // Both cases expect the same value, whether or not a space follows the colon.
    EXPECT_EQ(asked[0].header("x-feed-token"), "feed-secret");
    EXPECT_EQ(asked[0].header("authorization"), "Bearer bearer-secret");
    const auto mirrored = mirror.records();
    ASSERT_EQ(mirrored.size(), 1u) << ran.out << ran.err;
    // The mirror must get neither header, because they are meant for the source only.
    EXPECT_FALSE(mirrored[0].header("x-feed-token"));
    EXPECT_FALSE(mirrored[0].header("authorization"));
    // Every header value contains "secret", so finding that word in stdout, stderr or the log
    // means a value leaked.
    for (const std::string& text : {ran.out, ran.err, testing::readFile(log)}) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
  }
}

TEST(SampleAppTest, AMalformedHeaderIsAUsageErrorThatShowsNoValue) {
  testing::TempDir dir;
  LoopbackServer source;
  const fs::path app = makeSampleBundle(dir.path() / "Apps", source.url("/updates/"), {});
  // Each row breaks a different rule: no colon, an empty name, a space in the name, a CR LF inside
  // the value, and a flag left without its value.
  const std::vector<std::string> headers = {"no-colon-secret", ":value-secret", "Bad Name:value-secret",
                                            "X-Token:a-secret\r\nX-More: b", "--header"};
  for (const std::string& header : headers) {
    std::vector<std::string> argv{(app / "Contents/MacOS/Quorvelle").string(), "--check", "--header"};
    if (header != "--header") argv.push_back(header);  // the last row: a flag without its value
    ChildResult ran = testing::runChild(argv, testing::scaledSeconds(60s));
    EXPECT_EQ(ran.status, 2) << header;
    // rfind at position 0 is a prefix check, so stderr must begin with the usage line.
    EXPECT_EQ(ran.err.rfind("usage: Quorvelle ", 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.find("secret"), std::string::npos) << ran.err;
  }
  // No request may reach the source, so the usage error must stop the app before any check.
  EXPECT_EQ(source.requests(), 0);
}

}  // namespace
}  // namespace quorvelle
