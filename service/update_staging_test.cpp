/*
 * Drives UpdateStaging against a loopback server serving a signed 2.0 manifest whose one new file
 * is two download buffers long, with the second buffer blocked on fileGate so a run can be caught
 * mid-download. A ManualMainThread runs posted replies only when the test pumps it, so each end is
 * recorded in ends at a known point. The tests cover a finished run, runs ended without fetching,
 * a cancel while fetching, a cancel while another holder has the work folder lock, and destroying
 * the staging mid-run.
 */
#include "service/update_staging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/codesign_check.h"
#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "location/work_folder_lock.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/gate.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/manual_main_thread.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::TempDir;
using Outcome = UpdateStagingEnd::Outcome;

const char* const product = "kivran-mac";

// 2.0 offered: the live bundle plus one new file of two buffers, the second held back until
// `fileGate` opens; a staging of it on a manual main thread.
class UpdateStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto signer = testing::testSigner();
    app = testing::makeScriptBundle(tmp / "Apps", testing::ScriptMode::exitsAtOnce, "1.0", tmp / "marker");
    UpdateChannel::write(app, product, server.url("/updates/"));
    fs::path release = tmp / "release/Quorvelle.app";
    fs::create_directories(release.parent_path());
    fs::copy(app, release, fs::copy_options::recursive);
    // Exactly two buffers long, so the generator below serves one whole buffer at offset 0 and the
    // rest at offset downloadBuffer.
    const std::string content(2 * UpdateClient::downloadBuffer, 'q');
    testing::writeFile(release / "Contents/Resources/new.dat", content);
    UpdateManifest manifest = UpdateManifest::fromFolder(release, product, "2.0", "Contents/MacOS/Quorvelle");
    std::string sha;
    for (auto& file : manifest.files) {
      if (file.path == "Contents/Resources/new.dat") sha = file.sha256;
    }
    HttpReply reply;
    reply.contentLength = content.size();
    // At offset 0, end is downloadBuffer and the first buffer goes out at once; at offset
    // downloadBuffer it waits on the gate, then sends up to content.size(); at or past the end it
    // returns false to stop.
    reply.generate = [content, gate = fileGate](uint64_t offset, std::string& piece) {
      if (offset >= content.size()) return false;
      if (offset >= UpdateClient::downloadBuffer) gate->wait();
      size_t end = offset < UpdateClient::downloadBuffer ? UpdateClient::downloadBuffer : content.size();
      piece = content.substr(offset, end - offset);
      return true;
    };
    server.reply("/updates/kivran-mac/files/" + sha, reply);
    offer.emplace(UpdateOffer{manifest, UpdateEnvelope::create(manifest, *signer), false});

    HttpSettings settings;
    settings.idleTimeout = 10s;
    settings.totalTimeout = 30s;
    auto channel = UpdateChannel::read(app, {});
    ASSERT_TRUE(channel);
    client = std::make_shared<const UpdateClient>(*channel, signer->asKeys(), makeHttpSession(settings),
                                                  platformCodeCheck());
    staging = std::make_shared<UpdateStaging>(client, main, pool);
  }
  void TearDown() override {
    // Opening the gate first lets a pool thread blocked in the generator return before the staging
    // is dropped.
    fileGate->open();
    staging.reset();
  }

  // Fetches the run begun, keeping its end.
  void fetch() {
    // Each report wakes the main thread, as the service's forwarder does.
    staging->fetch([fetched = fetched, main = main](int64_t done, int64_t) {
                     *fetched = done;
                     // The empty task wakes the manual main thread so a pending runUntil re-checks
                     // its condition.
                     main->post([] {});
                   },
                   [this](const UpdateStagingEnd& end) { ends.push_back(end); });
  }
  // Pumps the manual main thread until an end is recorded and returns what runUntil reports.
  bool ended() { return main->runUntil([&] { return !ends.empty(); }); }

  TempDir tmp;
  testing::LoopbackServer server;
  std::shared_ptr<testing::Gate> fileGate = std::make_shared<testing::Gate>();
  fs::path app;
  UpdatePaths paths{tmp / "Apps/Quorvelle.app"};
  std::optional<UpdateOffer> offer;
  std::shared_ptr<const UpdateClient> client;
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  // Two threads, so the staging task and the later removal work need not wait on each other.
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(2);
  std::shared_ptr<UpdateStaging> staging;
  std::vector<UpdateStagingEnd> ends;
  // Bytes the running fetch reported, from the pool's threads.
  std::shared_ptr<std::atomic<int64_t>> fetched = std::make_shared<std::atomic<int64_t>>(0);
};

TEST_F(UpdateStagingTest, AFinishedRunEndsStagedWithItsManifest) {
  // Opened up front so the whole file downloads without blocking.
  fileGate->open();
  staging->begin(*offer);
  fetch();
  ASSERT_TRUE(ended());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, Outcome::staged);
  EXPECT_EQ(ends[0].version, "2.0");
  EXPECT_EQ(ends[0].manifest.files, offer->manifest.files);
  EXPECT_FALSE(ends[0].error);
  EXPECT_FALSE(staging->running());
  EXPECT_TRUE(fs::exists(paths.pendingFile()));
  EXPECT_TRUE(fs::exists(paths.staged("2.0")));
}

// Ended where it began, nothing was fetched: nothing of the disk is touched.
TEST_F(UpdateStagingTest, ARunEndedBeforeFetchingSaysHowAndRemovesNothing) {
  // A file from an earlier run that each of the three ends below must leave in place.
  testing::writeFile(paths.staged("2.0") / "Contents/earlier.txt", "kept");
  staging->begin(*offer);
  // Nothing was fetched and there is no error, so the end reports staged.
  EXPECT_EQ(staging->end().outcome, Outcome::staged);
  staging->begin(*offer);
  UpdateStagingEnd failed = staging->end(std::make_exception_ptr(UpdateError(UpdateErrorCode::noWrite, "read-only")));
  EXPECT_EQ(failed.outcome, Outcome::failed);
  EXPECT_TRUE(failed.error);
  staging->begin(*offer);
  EXPECT_TRUE(staging->cancel());
  // Cancel returns false once dropped is already set.
  EXPECT_FALSE(staging->cancel()) << "one cancel per run";
  UpdateStagingEnd cancelled = staging->end();
  EXPECT_EQ(cancelled.outcome, Outcome::cancelled);
  EXPECT_FALSE(cancelled.discarded);
  EXPECT_FALSE(staging->running());
  EXPECT_FALSE(staging->cancel()) << "no run";
  EXPECT_EQ(testing::readFile(paths.staged("2.0") / "Contents/earlier.txt"), "kept");
}

TEST_F(UpdateStagingTest, ACancelWhileFetchingRemovesWhatTheRunStagedBeforeItEnds) {
  staging->begin(*offer);
  fetch();
  // Waits until the first buffer was reported; the second is held by the closed gate, so the
  // cancel lands mid-download.
  ASSERT_TRUE(main->runUntil([&] { return *fetched > 0; }));
  EXPECT_TRUE(staging->cancel());
  EXPECT_TRUE(staging->cancelled());
  ASSERT_TRUE(ended());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, Outcome::cancelled);
  EXPECT_TRUE(ends[0].discarded);
  // Discard removes the parent of the version's staged folder, not just the version folder.
  EXPECT_FALSE(fs::exists(paths.staged("2.0").parent_path()));
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
}

TEST_F(UpdateStagingTest, CancelLeavesAnotherRunsFilesAlone) {
  testing::writeFile(paths.staged("2.0") / "Contents/other-run.txt", "theirs");
  // Holding the work folder lock here means the end can only report discarded false if staging
  // failed as updateRunning or workFolderUnsafe, which skips discard altogether.
  std::optional<WorkFolderLock> other = WorkFolderLock::tryTake(paths);
  ASSERT_TRUE(other);
  staging->begin(*offer);
  fetch();
  staging->cancel();
  ASSERT_TRUE(ended());
  // Released only after the end, so the lock was held for the whole run.
  other.reset();
  EXPECT_EQ(testing::readFile(paths.staged("2.0") / "Contents/other-run.txt"), "theirs");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, Outcome::cancelled);
  EXPECT_FALSE(ends[0].discarded);
}

// When the staging goes, its run stops, its reply ends nothing, and what it fetched stays for the
// next run.
TEST_F(UpdateStagingTest, ARunStillGoingWhenTheStagingGoesIsStoppedAndKeepsItsFiles) {
  staging->begin(*offer);
  fetch();
  ASSERT_TRUE(main->runUntil([&] { return *fetched > 0; }));
  // Dropping the only strong reference trips the run's cancellation; the reply later finds no
  // staging through its weak pointer.
  staging.reset();
  // Joining lets the pool task finish and post its reply, which runPending then runs as a no-op.
  pool->join();
  main->runPending();
  EXPECT_TRUE(ends.empty());
  EXPECT_TRUE(fs::exists(paths.staged("2.0").parent_path()));
  // The run never finished, so no pending file exists.
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
}

}  // namespace
}  // namespace quorvelle
