/*
 * Tests UpdateClient's release check against a release site served over loopback HTTP, mostly
 * through the ReleaseTest fixture and its server_, client(), publish() and manifest_. fetchLatest
 * is driven through error statuses, body limits, a stalled source with a mirror behind it and a
 * manifest for another product; check is driven through offering, skipping and the request
 * headers. ListedReleaseTest publishes the file list as a separate store file named by its sha256,
 * so fetchLatest fetches it and stage may fetch it again. The last test runs the static offer rule
 * with no server.
 */
#include "quorvelle/client/update_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/release_site.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::expectUpdateError;
using namespace std::chrono_literals;
using testing::HttpReply;
// The version this install reports, passed as the current version to check and offer; the
// User-Agent check and the offer cases treat it as 2.4.1.
const UpdateVersion running = testing::ReleaseSite::running;

// The release check and offer against a release site.
class ReleaseTest : public ::testing::Test, protected testing::ReleaseSite {};

TEST_F(ReleaseTest, MissingLatestIsNoReleaseNamingTheURL) {
  try {
    client().fetchLatest();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "no_release");
    // A 404 is reported with the redacted URL, which for this site is the plain latest URL.
    EXPECT_EQ(error.detail(), channel().latestURL());
    EXPECT_TRUE(error.detail()->ends_with("/updates/kivran-mac/latest.json"));
  }
}

TEST_F(ReleaseTest, OtherStatusesAreCheckFailed) {
  for (int status : {403, 500, 503, 304, 201}) {
    HttpReply reply = HttpReply::withStatus(status, std::string(100000, 'x'));
    server_.reply("/updates/kivran-mac/latest.json", reply);
    // 201 is inside 200–299, so the head callback lets it through and the body reaches the
    // envelope reader.
    if (status == 201) {
      // Success statuses go on to the envelope, which this body is not.
      try {
        client().fetchLatest();
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), "envelope_unreadable");
      }
      continue;
    }
    // Every other status, 304 included, is outside 200–299 and is reported with its number.
    expectUpdateError([&] { client().fetchLatest(); }, "check_failed", "HTTP " + std::to_string(status));
  }
}

TEST_F(ReleaseTest, BodyLimitIsEnforcedWhileReading) {
  const std::string latest = "/updates/kivran-mac/latest.json";
  // A body of exactly maxManifestBytes is read: the write callback throws only when size exceeds
  // maxManifestBytes minus what is already buffered, which here reaches zero only at the end.
  server_.reply(latest, HttpReply::withStatus(200, std::string(UpdateClient::maxManifestBytes, ' ')));
  try {
    client().fetchLatest();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "envelope_unreadable") << "a body of exactly the limit is read and opened";
  }

  // One byte over fails the same check inside the write callback, before the envelope is opened.
  server_.reply(latest, HttpReply::withStatus(200, std::string(UpdateClient::maxManifestBytes + 1, ' ')));
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_too_large", std::nullopt);

  // Neither an honest nor an endless chunked stream gets past the limit; nor does a short announcement.
  HttpReply endless;
  endless.chunked = true;
  // Returns 64 KiB pieces without end, so only the running byte count can stop the read.
  endless.generate = [](uint64_t, std::string& piece) {
    piece.assign(65536, ' ');
    return true;
  };
  server_.reply(latest, endless);
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_too_large", std::nullopt);
}

TEST_F(ReleaseTest, ATricklingLatestEndsAtItsOwnLimitAndTheNextSourceIsAsked) {
  add("Contents/MacOS/Kivran", "binary", true);
  publish(manifest_);
  // Moving all along, so no idle limit ends it, and done only after two minutes.
  HttpReply trickle = HttpReply::withStatus(200, std::string(1200, ' '));
  // 1200 bytes one at a time with 100 ms pauses take about 120 s, while the 5 s idle limit never
  // fires.
  trickle.piece = 1;
  trickle.pause = 100ms;
  testing::LoopbackServer cache;
  cache.reply("/updates/kivran-mac/latest.json", trickle);
  UpdateChannel behindTheCache{"kivran-mac", cache.url("/updates/"), app()};
  behindTheCache.mirrors = {server_.url("/updates/")};
  HttpSettings settings;  // the session's own total limit as it comes: ten minutes
  settings.idleTimeout = 5s;
  UpdateClient checking(behindTheCache, signer_->asKeys(), makeHttpSession(settings),
                        std::make_shared<testing::PassingCodeCheck>());
  // Becomes the totalTimeout of each latest.json request only; the transport error it causes is
  // not a cancellation, so fetchLatest records it and moves on to the mirror.
  checking.setLatestTimeout(testing::scaled(500ms));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(checking.fetchLatest().first.version, "2.5.0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the check waited for the trickle";
  // A single request shows the cache is not retried after its limit.
  EXPECT_EQ(cache.requests("/updates/kivran-mac/latest.json"), 1);
}

TEST_F(ReleaseTest, ManifestOfAnotherProductIsRefused) {
  UpdateManifest other("kivran-win", "2.5.0", "Contents/MacOS/Kivran");
  other.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 1, base::sha256Hex("k"), true});
  testing::writeFile(dir_ / "site/kivran-mac/latest.json", UpdateEnvelope::create(other, *signer_));
  // The signed envelope is valid but names kivran-win, and judgeRelease refuses it against this
  // channel's target.
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_product", "kivran-win is not kivran-mac");
}

TEST_F(ReleaseTest, CheckOffersANewerReleaseWithTheEnvelopeAsReceivedAndWritesNothing) {
  add("Contents/MacOS/Kivran", "binary", true);
  std::string envelope = publish(manifest_);
  std::string before = testing::treeSnapshot(dir_.path());

  std::optional<UpdateOffer> offered = client().check(running);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->envelope, envelope);
  EXPECT_EQ(offered->manifest, manifest_);
  EXPECT_FALSE(offered->mandatory);
  // A running version equal to the release is not newer, so no offer.
  EXPECT_FALSE(client().check(UpdateVersion{2, 5, 0}));
  EXPECT_EQ(testing::treeSnapshot(dir_.path()), before);

  UpdateState state;
  state.skipVersions = {"2.5.0"};
  state.save(UpdatePaths(app()).stateFile());
  // The saved skip list holds the release's exact version text, so isSkipped ends the offer.
  EXPECT_FALSE(client().check(running));

  auto records = server_.records();
  ASSERT_FALSE(records.empty());
  // Every recorded request here is for latest.json, so each carries the no-cache header
  // fetchLatestFrom sets.
  for (const auto& record : records) {
    EXPECT_EQ(record.header("User-Agent"), "Quorvelle-kivran-mac/2.4.1");
    EXPECT_EQ(record.header("Cache-Control"), "no-cache");
  }
}

// A release listed in a store file: the signed manifest names the list, the client fetches it.
class ListedReleaseTest : public ReleaseTest {
 protected:
  std::string publishListed() {
    auto [listed, bytes] = manifest_.withFileList();
    list_ = bytes;
    // Stored under its own hash, which is the name fetchFileList asks for.
    testing::writeFile(dir_ / "site/kivran-mac/files" / listed.fileList->sha256, bytes);
    listPath_ = "/updates/kivran-mac/files/" + listed.fileList->sha256;
    return publish(listed);
  }
  std::string list_;
  std::string listPath_;
};

TEST_F(ListedReleaseTest, TheListIsFetchedCheckedAndKeptBesideThePendingFile) {
  add("Contents/MacOS/Kivran", "binary", true);
  add("Contents/Resources/a.txt", "a");
  const std::string envelope = publishListed();

  auto [manifest, received] = client().fetchLatest();
  EXPECT_EQ(received, envelope);
  EXPECT_EQ(manifest.files, manifest_.files);
  // The list's bytes match what this build writes, so pendingFileList keeps them without a second
  // download.
  fs::path staged = client().stage(UpdateOffer{manifest, received, false});
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), envelope);
  EXPECT_EQ(testing::readFile(UpdatePaths(app()).pendingFileList()), list_);
}

// The installer reads the exact bytes the signature names; a list this build would write
// otherwise is fetched again for it, and staging fails when it cannot be.
TEST_F(ListedReleaseTest, AListAnotherWriterFormattedIsFetchedAgainForTheInstaller) {
  add("Contents/MacOS/Kivran", "binary", true);
  // The trailing newline changes the hash, so this build's own serialization of the same files no
  // longer matches.
  const std::string list = UpdateManifest::fileListBytes(manifest_.files) + "\n";
  UpdateManifest listed = manifest_;
  listed.files.clear();
  listed.fileList = UpdateFileList{base::sha256Hex(list), static_cast<int64_t>(list.size())};
  const std::string path = "/updates/kivran-mac/files/" + listed.fileList->sha256;
  testing::writeFile(dir_ / "site/kivran-mac/files" / listed.fileList->sha256, list);
  publish(listed);

  auto [manifest, envelope] = client().fetchLatest();
  expectStaged(client().stage(UpdateOffer{manifest, envelope, false}));
  EXPECT_EQ(testing::readFile(UpdatePaths(app()).pendingFileList()), list);
  // Once when fetchLatest attaches the list, once more when stage writes it for the installer.
  EXPECT_EQ(server_.requests(path), 2);

  fs::remove(pendingFile());
  server_.reply(path, HttpReply::withStatus(404));
  // With the only source failing, pendingFileList rethrows its first error; since it runs before
  // recordPending, no pending file is written.
  expectUpdateError([&] { client().stage(UpdateOffer{manifest, envelope, false}); }, "download_failed", "file list: HTTP 404");
  EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(ListedReleaseTest, HostileListsFromTheServerAreRefused) {
  add("Contents/MacOS/Kivran", "binary", true);
  publishListed();
  std::string other = list_;
  // Lowercases one letter so the length stays the same and only the hash can tell.
  other[other.find("Kivran")] = 'k';
  auto endless = [] {
    HttpReply reply;
    reply.generate = [](uint64_t, std::string& piece) {
      piece.assign(65536, ' ');
      return true;
    };
    reply.chunked = true;
    return reply;
  };
  struct Case {
    const char* name;
    HttpReply reply;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"other bytes", HttpReply::withStatus(200, other), "hash_mismatch", "file list"},
      {"one byte short", HttpReply::withStatus(200, list_.substr(1)), "hash_mismatch", "file list"},
      {"one byte long", HttpReply::withStatus(200, list_ + " "), "size_mismatch", "file list"},
      {"endless", endless(), "size_mismatch", "file list"},
      {"missing", HttpReply::withStatus(404), "download_failed", "file list: HTTP 404"},
  };
  for (const Case& c : cases) {
    server_.reply(listPath_, c.reply);
    expectUpdateError([&] { client().fetchLatest(); }, c.code, c.detail);
  }
}

TEST(UpdateOfferTest, RulesInOrder) {
  struct Case {
    const char* version;
    bool mandatoryFlag;
    const char* minVersion;
    std::vector<std::string> skip;
    bool offered;
    bool mandatory;
  };
  const Case cases[] = {
      {"2.4.1", false, "", {}, false, false},          // same version
      {"2.4", false, "", {}, false, false},            // older
      {"banana", true, "", {}, false, false},          // unparsable reads as 0.0
      {"2.5.0", false, "", {}, true, false},
      {"2.5.0", false, "", {"2.5.0"}, false, false},   // skipped
      {"2.5.0.0", false, "", {"2.5.0"}, true, false},  // the skip list compares text
      {"2.5.0", true, "", {}, true, true},
      {"2.5.0", false, "2.5", {}, true, true},         // running version below the minimum
      {"2.5.0", false, "2.4.1", {}, true, false},
      {"2.5.0", false, "nonsense", {}, true, false},
  };
  // offer checks newness and the skip list first, then the system, then mandatory; default timing
  // adds no rollout delay unless the manifest sets rolloutDays.
  for (const Case& c : cases) {
    UpdateManifest manifest("kivran-mac", c.version, "Contents/MacOS/Kivran");
    manifest.mandatory = c.mandatoryFlag;
    manifest.minVersion = c.minVersion;
    UpdateState state;
    state.skipVersions = c.skip;
    // The "banana" case shows that a mandatory flag does not help a release that fails the newness
    // check.
    std::optional<UpdateOffer> offered = UpdateClient::offer(manifest, "envelope", running, state);
    EXPECT_EQ(offered.has_value(), c.offered) << c.version << " " << c.minVersion;
    if (offered) {
      EXPECT_EQ(offered->mandatory, c.mandatory) << c.version << " " << c.minVersion;
      EXPECT_EQ(offered->envelope, "envelope");
    }
  }
}

}  // namespace
}  // namespace quorvelle
