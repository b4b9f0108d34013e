// An older signed latest.json served again, and release information past its maximum age: both
// verify, only their `issued` stamps give them away.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorvelle/client/update_client.h"
#include "quorvelle/location/update_state.h"
#include "platform/clock.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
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

  // Into the release directory `site` (below the test's folder) serves.
  void publish(const std::string& version, int64_t issued, const std::function<void(UpdateManifest&)>& change = {},
               const std::string& site = "site") {
    UpdateManifest manifest("kivran-mac", version, "Contents/MacOS/Kivran");
    manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 1, std::string(64, 'a'), true});
    manifest.issued = issued;
    if (change) change(manifest);
    testing::writeFile(dir_ / site / "kivran-mac/latest.json", UpdateEnvelope::create(manifest, *signer_));
  }

  UpdateClient client(std::chrono::milliseconds maxAge = 0ms, std::chrono::milliseconds slack = 24h,
                      std::vector<std::string> mirrors = {}) const {
    HttpSettings settings;
    settings.idleTimeout = 5s;
    settings.totalTimeout = 30s;
    UpdateChannel channel{"kivran-mac", server_.url("/updates/"), app_};
    channel.mirrors = std::move(mirrors);
    UpdateClient made(channel, signer_->asKeys(), makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
    made.setMaxReleaseAge(maxAge);
    made.setFutureSlack(slack);
    return made;
  }

  // The check's refusal at `now` (0: the wall clock), or "(none)".
  std::string refusal(const UpdateClient& c, int64_t now = 0) {
    try {
      c.check(UpdateVersion(1, 0), nullptr, UpdateCheckTiming{true, now});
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

TEST_F(FreshnessTest, AStaleFirstSourceIsPassedOverForAMirrorWithANewerOrEqualRelease) {
  const int64_t now = platform::nowMillis();
  const int64_t seen = now - hour;
  testing::LoopbackServer mirror;
  mirror.serveFolder("/updates/", dir_ / "mirror");
  const std::string mirrorLatest = "/updates/kivran-mac/latest.json";
  auto replayed = [&](int64_t issued) {
    return "release_replayed: issued " + platform::formatUtcMillis(issued) + ", before " + platform::formatUtcMillis(seen) +
           " seen already";
  };
  struct Release {
    const char* version;
    int64_t issued;
  };
  struct Case {
    const char* name;
    Release first;   // an edge cache in front of the release directory
    Release second;  // the mirror
    std::string outcome;  // the version offered, or the refusal
    int mirrorAsked;
    int64_t kept;  // the newest stamp seen afterwards
  };
  const Case cases[] = {
      {"the mirror has a newer one", {"1.1", now - 24 * hour}, {"1.3", now}, "1.3", 1, now},
      {"the mirror has the one seen", {"1.1", now - 24 * hour}, {"1.2", seen}, "1.2", 1, seen},
      {"both are stale", {"1.1", now - 24 * hour}, {"1.1", now - 2 * hour}, replayed(now - 24 * hour), 1, seen},
      {"the first is fresh", {"1.3", now}, {"1.1", now - 24 * hour}, "1.3", 0, now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatePaths(app_).workFolder());
    publish("1.2", seen);
    ASSERT_TRUE(client().check(UpdateVersion(1, 0)));
    publish(c.first.version, c.first.issued);
    publish(c.second.version, c.second.issued, {}, "mirror");
    const int asked = mirror.requests(mirrorLatest);
    std::string outcome;
    try {
      auto offer = client(0ms, 24h, {mirror.url("/updates/")}).check(UpdateVersion(1, 0));
      outcome = offer ? offer->manifest.version : "(none)";
    } catch (const UpdateError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(mirror.requests(mirrorLatest) - asked, c.mirrorAsked);
    EXPECT_EQ(highestIssued(), c.kept);
  }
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

TEST_F(FreshnessTest, AStampTooFarAheadOfTheClockIsRefusedAndNeverKept) {
  const int64_t now = 1'800'000'000'000;  // the clients' clock, through the check's seam
  struct Case {
    const char* name;
    int64_t ahead;
    std::chrono::milliseconds slack;
    bool refused;
  };
  const Case cases[] = {
      {"two hours ahead, a day's slack", 2 * hour, 24h, false},
      {"a day ahead exactly", 24 * hour, 24h, false},
      {"a day and a second ahead", 24 * hour + 1000, 24h, true},
      {"ten years ahead", 3650 * 24 * hour, 24h, true},
      {"two hours ahead, an hour's slack", 2 * hour, 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatePaths(app_).workFolder());
    publish("1.2", now + c.ahead);
    const std::string got = refusal(client(0ms, c.slack), now);
    if (!c.refused) {
      EXPECT_EQ(got, "(none)");
      EXPECT_EQ(highestIssued(), now + c.ahead);
      continue;
    }
    EXPECT_EQ(got, "release_from_future: issued " + platform::formatUtcMillis(now + c.ahead) + ", ahead of this computer's " +
                       platform::formatUtcMillis(now) + " by more than " + std::to_string(c.slack / 1h) + " hours");
    EXPECT_EQ(highestIssued(), 0) << "a refused stamp is not remembered";
  }

  // Once the signer's clock is right again, the next signing is taken.
  publish("1.3", now - hour);
  EXPECT_EQ(refusal(client(), now), "(none)");
  EXPECT_EQ(highestIssued(), now - hour);
}

TEST_F(FreshnessTest, AFarFutureStampAnOlderBuildKeptDoesNotBlockNewerReleases) {
  const int64_t now = 1'800'000'000'000;
  const int64_t future = now + 3650 * 24 * hour;
  UpdateState state;
  state.highestIssued["kivran-mac"] = future;  // kept by a build without the slack
  state.highestIssued["kivran-mac-beta"] = now + 2 * hour;
  state.save(UpdatePaths(app_).stateFile());

  publish("1.3", now);
  auto offer = client().check(UpdateVersion(1, 0), nullptr, UpdateCheckTiming{true, now});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.version, "1.3");
  const UpdateState after = UpdateState::load(UpdatePaths(app_).stateFile());
  EXPECT_EQ(after.highestIssued.at("kivran-mac"), now) << "the unbelievable stamp is replaced";
  EXPECT_EQ(after.highestIssued.at("kivran-mac-beta"), now + 2 * hour) << "other folders keep theirs";

  // A replay is still refused against the stamp taken in its place.
  publish("1.2", now - hour);
  EXPECT_EQ(refusal(client(), now).substr(0, 16), "release_replayed");
}

TEST_F(FreshnessTest, ARolloutCountsFromItsStartNotFromTheLatestSigning) {
  const int64_t day = 24 * hour;
  const int64_t start = 1'800'000'000'000;
  UpdateState state;
  state.rolloutFraction = 0.5;  // this install's turn: two days into a four-day rollout
  state.save(UpdatePaths(app_).stateFile());
  auto offeredAt = [&](int64_t now) {
    auto offer = client().check(UpdateVersion(1, 0), nullptr, UpdateCheckTiming{false, now});
    return offer ? offer->manifest.version : "none";
  };

  // First signed at the start, re-signed daily: the turn stays two days after the start.
  publish("1.2", start, [&](UpdateManifest& m) { m.rolloutDays = 4; m.rolloutStart = start; });
  EXPECT_EQ(offeredAt(start + day), "none");
  publish("1.2", start + 2 * day - hour, [&](UpdateManifest& m) { m.rolloutDays = 4; m.rolloutStart = start; });
  EXPECT_EQ(offeredAt(start + 2 * day - 1), "none");
  EXPECT_EQ(offeredAt(start + 2 * day), "1.2");

  // Without a kept start (an older signing tool), the turn counts from the stamp, as before.
  fs::remove_all(UpdatePaths(app_).workFolder());
  state.save(UpdatePaths(app_).stateFile());
  publish("1.2", start + 2 * day - hour, [&](UpdateManifest& m) { m.rolloutDays = 4; });
  EXPECT_EQ(offeredAt(start + 2 * day), "none");
  EXPECT_EQ(offeredAt(start + 4 * day - hour), "1.2");
}

TEST_F(FreshnessTest, AnotherChannelsReleaseIsRefusedAndItsStampNotKept) {
  const int64_t now = platform::nowMillis();
  publish("1.1", now - hour);
  ASSERT_TRUE(client().check(UpdateVersion(1, 0)));

  // A beta release served at the stable address: validly signed, newer, and not stable's.
  publish("1.3", now, [](UpdateManifest& m) { m.channel = "beta"; });
  EXPECT_EQ(refusal(client()), "release_channel: beta is not stable");
  EXPECT_EQ(highestIssued(), now - hour);

  // Stable's own next release is no replay of it. A release naming "stable" is stable's too.
  publish("1.2", now - 1000, [](UpdateManifest& m) { m.channel = "stable"; });
  auto offer = client().check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.version, "1.2");
}

}  // namespace
}  // namespace quorvelle
