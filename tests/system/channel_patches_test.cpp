// Channels share patches: a beta release signed after a stable one gets patches from the stable
// release, and an install of that stable release on the beta channel fetches them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_keys.h"
#include "release/store_names.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildResult;
using testing::runChild;

const std::string testKey = testing::testSigningKeyFile.string();
const std::string testKeys = testing::testKeysFile.string();

class ChannelPatchesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "releases"; }

  ChildResult tool(const std::string& exe, std::vector<std::string> args) const {
    args.insert(args.begin(), exe);
    return runChild(args, 240s);
  }

  // The bundle of `version`, its large file changed in a few places per version, released into
  // `channel`. Returns the bundle.
  fs::path release(const std::string& version, const std::string& channel, unsigned seed) {
    const fs::path app = dir_ / ("build-" + version) / "Quorvelle.app";
    testing::writeFile(app / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    testing::writeFile(app / "Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>"
                       "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
    testing::writeFile(app / "Contents/Resources/large.bin", testing::changedAt(testing::randomBytes(400000, 3), 3, seed, 2048));
    EXPECT_EQ(tool(testing::releaseExe, {"channel", "--app", app.string(), "--product", "kivran-mac"}).status, 0);
    ChildResult made = tool(testing::updaterExe, {"manifest", "--app", app.string(), "--version", version, "--out",
                                                  root().string(), "--channel", channel});
    EXPECT_EQ(made.status, 0) << made.err;
    ChildResult signedRelease = tool(testing::releaseExe, {"sign", "--key", testKey, "--root", root().string(), "--version",
                                                           version, "--channel", channel});
    EXPECT_EQ(signedRelease.status, 0) << signedRelease.err;
    return app;
  }

  testing::TempDir dir_;
};

TEST_F(ChannelPatchesTest, ABetaInstallFetchesPatchesFromTheStableRelease) {
  const fs::path stable = release("1.0", "stable", 1);
  release("1.1", "beta", 2);
  ChildResult checked = tool(testing::updaterExe, {"verify", "--root", root().string(), "--channel", "beta", "--keys", testKeys});
  ASSERT_EQ(checked.status, 0) << checked.err;

  // The 1.0 install chose the beta channel.
  const fs::path app = dir_ / "Applications/Quorvelle.app";
  fs::create_directories(app.parent_path());
  fs::copy(stable, app, fs::copy_options::recursive);
  testing::LoopbackServer server;
  server.serveFolder("/updates/", root());
  UpdateChannel channel{"kivran-mac", server.url("/updates/"), app};
  channel.releaseChannel = "beta";
  HttpSettings settings;
  settings.idleTimeout = 30s;
  UpdateClient client(channel, UpdateKeys::parse(testing::readFile(testKeys)), makeHttpSession(settings),
                      std::make_shared<testing::PassingCodeCheck>());
  auto offer = client.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  fs::path staged = client.stage(*offer);
  EXPECT_EQ(testing::readFile(staged / "Contents/Resources/large.bin"),
            testing::readFile(dir_ / "build-1.1/Quorvelle.app/Contents/Resources/large.bin"));

  uint64_t patchBytes = 0;
  uint64_t wholeBytes = 0;
  for (const testing::HttpRequestRecord& request : server.records()) {
    if (request.path.find(std::string(patchInfix)) != std::string::npos) {
      patchBytes += server.bytesSent(request.path);
    } else if (request.path.find("/files/") != std::string::npos) {
      wholeBytes += server.bytesSent(request.path);
    }
  }
  EXPECT_GT(patchBytes, 0u);
  // The three changed blocks and the small files, not the 400 KB file.
  EXPECT_LT(patchBytes + wholeBytes, 100000u) << patchBytes << " + " << wholeBytes;
}

}  // namespace
}  // namespace quorvelle
