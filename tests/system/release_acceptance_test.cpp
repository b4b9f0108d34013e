// A release the apps refuse is refused by every verify: a beta release copied into the stable
// folder, checked with the built tools on the folder and on a loopback site that serves it, each
// tool saying so in its own words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/publish_command.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildResult;
using testing::HttpReply;
using testing::HttpRequestRecord;

const std::string testKey = testing::testSigningKeyFile.string();
const std::string testKeys = testing::testKeysFile.string();

ChildResult tool(const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), exe);
  return testing::runChild(args, testing::scaledSeconds(120s));
}

// `text` with each name of `values` replaced by its value.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

TEST(ReleaseAcceptanceTest, ABetaReleaseInTheStableFolderIsRefusedByEveryVerify) {
  testing::TempDir dir;
  const fs::path app = dir.path() / "Quorvelle.app";
  const fs::path root = dir.path() / "releases";
  testing::writeFile(app / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho quorvelle\n", fs::perms(0755));
  testing::writeFile(app / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>"
                     "<key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>\n");
  testing::writeFile(app / "Contents/Resources/en.lproj/Main.strings", "\"hello\" = \"Hello\";\n");
  ASSERT_EQ(tool(testing::releaseExe, {"channel", "--app", app.string(), "--product", "kivran-mac"}).status, 0);
  ChildResult made =
      tool(testing::updaterExe, {"manifest", "--app", app.string(), "--version", "1.2", "--out", root.string(), "--channel", "beta"});
  ASSERT_EQ(made.status, 0) << made.err;
  ChildResult signedRelease =
      tool(testing::releaseExe, {"sign", "--key", testKey, "--root", root.string(), "--version", "1.2", "--channel", "beta"});
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  // The whole beta folder copied into the stable one: signature and store as good as the beta's.
  fs::copy(root / "kivran-mac-beta", root / "kivran-mac", fs::copy_options::recursive);

  // The site serves both folders with a good site's headers, so that only the release is judged.
  testing::LoopbackServer server;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    server.on("/updates/" + relative, [path = entry.path(), relative](const HttpRequestRecord&) {
      HttpReply reply;
      reply.file = path;
      reply.headers = {{"Cache-Control", relative.ends_with("/latest.json") ? cli::latestCacheControl : cli::storeCacheControl}};
      if (relative.ends_with(".br")) reply.headers.emplace_back("Content-Encoding", "br");
      if (relative.ends_with(".gz")) reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    });
  }

  const std::string id = nlohmann::json::parse(testing::readFile(testKeys))["keys"][0]["id"].get<std::string>();
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{root}", root.string()}, {"{url}", server.url("/updates/")}, {"{keys}", testKeys}, {"{id}", id}};
  const std::string summary = "{\"product\":\"kivran-mac\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"\",\"files\":4}\n";
  const std::string releaseSteps =
      "keys: the keys file {keys} ({id})\nsignature: {root}/{folder}/latest.json is signed by key {id}, which the keys file "
      "{keys} holds\nproduct: kivran-mac, this build's product; version 1.2\n";

  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    int status;
    std::string out;  // exactly; "…" ends a start of it
    std::string err;
  };
  const Case cases[] = {
      // The beta release where stable installs look: every verify refuses it as the apps do.
      {"helper verify", testing::updaterExe, {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "",
       "error: release_channel: beta is not stable\n"},
      {"release verify", testing::releaseExe, {"verify", "--root", "{root}", "--keys", "{keys}"}, 1,
       expand(releaseSteps, {{"{folder}", "kivran-mac"}}),
       "error: release_channel: latest.json is signed for the channel beta, not stable, whose folder this is, so its apps "
       "refuse the release; publish it in kivran-mac-beta or sign it again with --channel stable\n"},
      {"release verify --url", testing::releaseExe, {"verify", "--url", "{url}", "--keys", "{keys}"}, 1, "",
       "latest.json: release_channel: beta is not stable\n"},
      // The same release in its own channel's folder passes each of them.
      {"helper verify, beta", testing::updaterExe, {"verify", "--root", "{root}", "--keys", "{keys}", "--channel", "beta"}, 0,
       summary, ""},
      {"release verify, beta", testing::releaseExe, {"verify", "--root", "{root}", "--keys", "{keys}", "--channel", "beta"}, 0,
       expand(releaseSteps, {{"{folder}", "kivran-mac-beta"}}) + "…", ""},
      {"release verify --url, beta", testing::releaseExe, {"verify", "--url", "{url}", "--keys", "{keys}", "--channel", "beta"}, 0,
       summary, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg, values));
    ChildResult result = tool(c.exe, args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string out = expand(c.out, values);
    if (out.ends_with("…")) {
      const std::string start = out.substr(0, out.size() - std::string("…").size());
      EXPECT_EQ(result.out.substr(0, start.size()), start);
      EXPECT_TRUE(result.out.ends_with(summary)) << result.out;
    } else {
      EXPECT_EQ(result.out, out);
    }
    EXPECT_EQ(result.err, expand(c.err, values));
  }
}

}  // namespace
}  // namespace quorvelle
