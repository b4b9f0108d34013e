// Two installs on different release channels read different folders of one release directory.
#include <gtest/gtest.h>

#include <chrono>

#include "quorvelle/client/update_client.h"
#include "platform/clock.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReleaseChannelTest : public ::testing::Test {
 protected:
  ReleaseChannelTest()
      : signer_(testing::testSigner()) {
    server_.serveFolder("/updates/", dir_ / "site");
  }

  // Publishes `version` of kivran-mac into the folder of `channel`, signed at `issued`.
  void publish(const std::string& channel, const std::string& version, int64_t issued) {
    UpdateManifest manifest("kivran-mac", version, "Contents/MacOS/Kivran");
    manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 1, std::string(64, 'a'), true});
    manifest.issued = issued;
    if (channel != UpdateChannel::stableChannel) manifest.channel = channel;
    testing::writeFile(dir_ / "site" / UpdateChannel::releaseFolder("kivran-mac", channel) / "latest.json",
                       UpdateEnvelope::create(manifest, *signer_));
  }

  // The version a check offers to the install `name` on `channel` running `running`, or "none".
  std::string offered(const std::string& name, const std::string& channel, const UpdateVersion& running) {
    const fs::path app = dir_ / name / "Kivran.app";
    fs::create_directories(app);
    UpdateChannel where{"kivran-mac", server_.url("/updates/"), app};
    where.releaseChannel = channel;
    HttpSettings settings;
    settings.idleTimeout = 5s;
    UpdateClient client(where, signer_->asKeys(), makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
    auto offer = client.check(running);
    return offer ? offer->manifest.version : "none";
  }

  testing::TempDir dir_;
  testing::LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
};

TEST_F(ReleaseChannelTest, EachChannelIsOfferedItsOwnRelease) {
  const int64_t now = platform::nowMillis();
  publish("stable", "1.1", now - 3600000);
  publish("beta", "1.2", now);

  EXPECT_EQ(offered("stable-install", "stable", UpdateVersion(1, 0)), "1.1");
  EXPECT_EQ(offered("beta-install", "beta", UpdateVersion(1, 0)), "1.2");
  EXPECT_EQ(server_.requests("/updates/kivran-mac/latest.json"), 1);
  EXPECT_EQ(server_.requests("/updates/kivran-mac-beta/latest.json"), 1);

  // The beta install, now on 1.2, goes back to stable: it stays on 1.2 until stable passes it,
  // and stable's older stamp is no replay, since each folder keeps its own.
  EXPECT_EQ(offered("beta-install", "stable", UpdateVersion(1, 2)), "none");
  publish("stable", "1.3", now + 1000);
  EXPECT_EQ(offered("beta-install", "stable", UpdateVersion(1, 2)), "1.3");
}

TEST_F(ReleaseChannelTest, AChannelNameMustMakeAFolderName) {
  struct Case {
    const char* channel;
    bool accepted;
  };
  const Case cases[] = {{"stable", true}, {"beta", true}, {"nightly-2", true}, {"", false},
                        {"Beta", false},  {"-beta", false}, {"../x", false},  {"beta-", false},
                        {"a-very-long-channel-name-past-forty", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateChannel::isChannelName("kivran-mac", c.channel), c.accepted) << c.channel;
  }
}

}  // namespace
}  // namespace quorvelle
