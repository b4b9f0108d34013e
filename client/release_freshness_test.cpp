// An older signed latest.json served again, and release information past its maximum age: both
// verify, only their `issued` stamps give them away.
#include <gtest/gtest.h>

#include <chrono>

#include "client/update_client.h"
#include "location/update_state.h"
#include "platform/clock.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t hour = 3600000;

class FreshnessTest : public ::testing::Test {
 protected:
  FreshnessTest()
      : signer_(testing::testSigner()) {
    server_.serveFolder("/updates/", dir_ / "site");
    fs::create_directories(app_);
  }

  void publish(const std::string& version, int64_t issued) {
    UpdateManifest manifest("kivran-mac", version, "Contents/MacOS/Kivran");
    manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 1, std::string(64, 'a'), true});
    manifest.issued = issued;
    testing::writeFile(dir_ / "site/kivran-mac/latest.json", UpdateEnvelope::create(manifest, *signer_));
  }

  UpdateClient client(std::chrono::milliseconds maxAge = 0ms) const {
    HttpSettings settings;
    settings.idleTimeout = 5s;
    settings.totalTimeout = 30s;
    UpdateClient made(UpdateChannel{"kivran-mac", server_.url("/updates/"), app_}, signer_->asKeys(),
                      makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
    made.setMaxReleaseAge(maxAge);
    return made;
  }

  std::string refusal(const UpdateClient& c) {
    try {
      c.check(UpdateVersion(1, 0));
    } catch (const UpdateError& error) {
      return error.what();
    }
    return "(none)";
  }

  int64_t highestIssued() const {
    auto stamps = UpdateState::load(UpdatePaths(app_).stateFile()).highestIssued;
    return stamps.count("kivran-mac") ? stamps.at("kivran-mac") : 0;
  }

  testing::TempDir dir_;
  testing::LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  fs::path app_ = dir_ / "Apps" / "Kivran.app";
};

TEST_F(FreshnessTest, AnOlderEnvelopeAfterANewerOneIsRefusedNamingBothTimes) {
  const int64_t now = platform::nowMillis();
  publish("1.2", now - hour);
  auto offer = client().check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.version, "1.2");
  EXPECT_EQ(highestIssued(), now - hour);

  // A mirror serves yesterday's 1.1 again: validly signed, and older.
  publish("1.1", now - 24 * hour);
  EXPECT_EQ(refusal(client()), "release_replayed: issued " + platform::formatUtcMillis(now - 24 * hour) + ", before " +
                                   platform::formatUtcMillis(now - hour) + " seen already");
  EXPECT_EQ(highestIssued(), now - hour) << "a refused stamp is not remembered";

  // The same release re-signed later is fresh again and moves the mark on.
  publish("1.2", now);
  EXPECT_TRUE(client().check(UpdateVersion(1, 0)));
  EXPECT_EQ(highestIssued(), now);
}

TEST_F(FreshnessTest, AMaximumAgeRefusesOldInformationInsteadOfSayingNoUpdate) {
  const int64_t now = platform::nowMillis();
  struct Case {
    const char* name;
    int64_t issued;
    std::chrono::milliseconds maxAge;
    std::string refused;  // the code, or "" for accepted
  };
  const Case cases[] = {
      {"no limit, never stamped", 0, 0ms, ""},
      {"no limit, a year old", now - 365 * 24 * hour, 0ms, ""},
      {"within a day's limit", now - 2 * hour, 24h, ""},
      {"past a day's limit", now - 30 * hour, 24h, "release_expired: issued " + platform::formatUtcMillis(now - 30 * hour) +
                                                    ", 30 hours ago; at most 24 hours are accepted"},
      {"never stamped, with a limit", 0, 24h, "release_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatePaths(app_).workFolder());
    publish("1.0", c.issued);  // not newer than the running 1.0: accepted means "no update"
    const std::string got = refusal(client(c.maxAge));
    if (c.refused.empty()) {
      EXPECT_EQ(got, "(none)");
    } else {
      EXPECT_EQ(got.substr(0, c.refused.size()), c.refused) << got;
    }
  }
}

}  // namespace
}  // namespace quorvelle
