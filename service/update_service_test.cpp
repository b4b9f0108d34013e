#include "quorvelle/service/update_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client/codesign_check.h"
#include "install/install_journal.h"
#include "install/ready_path.h"
#include "install/update_args.h"
#include "install/update_self_check.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_state.h"
#include "location/work_folder_lock.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_moves.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "base/text.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/gate.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/manual_main_thread.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/unsafe_work_folder.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::TempDir;

constexpr int64_t hour = 3600000;
const char* const product = "kivran-mac";
const char* const latestPath = "/updates/kivran-mac/latest.json";

// Holds a server reply until the test lets it go (or the test ends).
using testing::Gate;

// `body` sent in two pieces, the second one only once `gate` opens.
HttpReply gatedReply(std::string body, size_t first, std::shared_ptr<Gate> gate) {
  HttpReply reply;
  reply.contentLength = body.size();
  reply.generate = [body, first, gate](uint64_t offset, std::string& piece) {
    if (offset >= body.size()) return false;
    if (offset >= first) gate->wait();
    size_t end = offset < first ? first : body.size();
    piece = body.substr(offset, end - offset);
    return true;
  };
  return reply;
}

HttpReply bodyReply(std::string body, int status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

fs::path makeApp(const fs::path& folder, const std::string& source) {
  fs::path app = testing::makeScriptBundle(folder, testing::ScriptMode::exitsAtOnce, "1.0", folder / "marker");
  UpdateChannel::write(app, product, source);
  return app;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer = testing::testSigner();
    app = makeApp(tmp / "Apps", server.url("/updates/"));
  }
  void TearDown() override {
    for (auto& gate : gates) gate->open();
    service.reset();
  }

  std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }

  // Publishes the bundle at `from` (default: the live bundle itself) as `version`.
  UpdateManifest publish(const std::string& version, bool mandatory = false, fs::path from = {}) {
    UpdateManifest manifest =
        UpdateManifest::fromFolder(from.empty() ? app : from, product, version, "Contents/MacOS/Quorvelle");
    manifest.mandatory = mandatory;
    server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
    return manifest;
  }

  void make(UpdateVersion current = UpdateVersion(1, 0)) {
    auto channel = UpdateChannel::read(app, {});
    ASSERT_TRUE(channel);
    HttpSettings settings;
    settings.idleTimeout = 10s;
    settings.totalTimeout = 30s;
    settings.userAgent = "Quorvelle-test/1.0";
    auto client = std::make_shared<const UpdateClient>(*channel, signer->asKeys(), makeHttpSession(settings),
                                                       platformCodeCheck());
    service = std::make_shared<UpdateService>(
        client, current, [this](const std::string& line) { logs.push_back(line); }, main, pool,
        [this] { return now; });
    service->onChanged([this] { seen.push_back(service->phase()); });
  }

  // Keeps every event, with the phase and checking() as a listener sees them.
  void recordEvents() {
    service->onCheckEnded([this](const UpdateCheckEnd& end) {
      checkEnds.push_back(end);
      phaseAtEnd.push_back(service->phase());
      checkingAtEnd.push_back(service->checking());
    });
    service->onDownloadEnded([this](const UpdateDownloadEnd& end) {
      downloadEnds.push_back(end);
      phaseAtEnd.push_back(service->phase());
    });
  }

  // Runs one check to its end.
  void check() {
    service->checkNow();
    ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  }

  int latestRequests() const { return server.requests(latestPath); }

  void writeState(const UpdateState& state) { state.save(UpdatePaths(app).stateFile()); }

  // Downloads.

  // A release of the live bundle plus one new file, served with a pause after `first` bytes.
  void publishWithNewFile(const std::string& content, size_t first, bool mandatory = false) {
    fs::path release = tmp / "release/Quorvelle.app";
    fs::create_directories(release.parent_path());
    fs::copy(app, release, fs::copy_options::recursive);
    testing::writeFile(release / "Contents/Resources/new.dat", content);
    UpdateManifest manifest = publish("2.0", mandatory, release);
    std::string sha;
    for (auto& file : manifest.files) {
      if (file.path == "Contents/Resources/new.dat") sha = file.sha256;
    }
    filePath = "/updates/kivran-mac/files/" + sha;
    fileGate = gate();
    server.reply(filePath, gatedReply(content, first, fileGate));
  }

  void offerAndWatch() {
    make();
    check();
    ASSERT_EQ(service->phase(), UpdatePhase::available);
    seen.clear();
    logs.clear();
    service->onChanged([this] { progressSeen.push_back(service->progress()); });
    recordEvents();
    service->setStartHelper([this](const std::string& version) {
      helperStarts.push_back(version);
      if (helperFailure) std::rethrow_exception(helperFailure);
    });
  }

  void closeApp() {
    ++closed;
    eventsWhenClosed = downloadEnds.size();
  }

  // Cancels the download once staging has fetched the first piece of the new file.
  void cancelMidway() {
    service->downloadAndRestart([this] { closeApp(); });
    ASSERT_TRUE(main->runUntil([&] { return service->progress() > 0; }));
    service->cancelDownload();
  }

  // Installing later.

  // 2.0 with one new file, served whole at once.
  void publishRelease() { publishWithNewFile(std::string(3 * UpdateClient::downloadBuffer, 'n'), SIZE_MAX); }

  // A service offered 2.0 that watches its helpers; `download` stages it, ready to install.
  void offered(bool download = false) {
    offerAndWatch();
    service->setStartQuietHelper([this](const std::string& version) { quietStarts.push_back(version); });
    if (!download) return;
    service->download();
    ASSERT_TRUE(main->runUntil([&] { return service->phase() != UpdatePhase::downloading; }));
    ASSERT_EQ(service->phase(), UpdatePhase::readyToInstall) << service->errorCode();
  }

  // The app stops and starts again: a new service, which has not checked yet.
  void restart() {
    service.reset();
    helperStarts.clear();
    quietStarts.clear();
    logs.clear();
    make();
    recordEvents();
    service->setStartHelper([this](const std::string& version) { helperStarts.push_back(version); });
    service->setStartQuietHelper([this](const std::string& version) { quietStarts.push_back(version); });
  }

  bool stagedOnDisk() const {
    UpdatePaths paths(app);
    return fs::exists(paths.pendingFile()) || fs::exists(paths.staged("2.0").parent_path());
  }

  std::optional<UpdateInstallChoice> keptChoice() const { return UpdateState::load(UpdatePaths(app).stateFile()).installChoice; }

  TempDir tmp;
  std::vector<std::shared_ptr<Gate>> gates;
  testing::LoopbackServer server;
  std::shared_ptr<UpdateSigner> signer;
  fs::path app;
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(2);
  int64_t now = 1700000000000;
  std::vector<std::string> logs;
  std::vector<UpdatePhase> seen;  // the phase at each notification
  std::vector<UpdateCheckEnd> checkEnds;
  std::vector<UpdateDownloadEnd> downloadEnds;
  std::vector<UpdatePhase> phaseAtEnd;  // the phase at each event
  std::vector<bool> checkingAtEnd;
  std::shared_ptr<UpdateService> service;
  // Downloads: the new file of publishWithNewFile, what the app and its helpers saw.
  std::string filePath;
  std::shared_ptr<Gate> fileGate;
  std::vector<double> progressSeen;
  std::vector<std::string> helperStarts;
  std::exception_ptr helperFailure;
  int closed = 0;
  size_t eventsWhenClosed = 0;
  std::vector<std::string> quietStarts;
};

// One fixture; the suites name the part of the service their tests are about.
using DownloadTest = UpdateServiceTest;
using InstallLaterTest = UpdateServiceTest;

using CheckOutcome = UpdateCheckEnd::Outcome;
using DownloadOutcome = UpdateDownloadEnd::Outcome;

// ---- creation and the last outcome ----

TEST_F(UpdateServiceTest, ForAppNeedsAUsableChannel) {
  auto made = UpdateService::forApp(app, UpdateVersion(1, 0), {}, {}, main);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->product(), product);
  EXPECT_EQ(made->phase(), UpdatePhase::none);

  testing::writeFile(UpdatePaths(app).offFile(), "");
  EXPECT_FALSE(UpdateService::forApp(app, UpdateVersion(1, 0), {}, {}, main));

  fs::path bare = testing::makeScriptBundle(tmp / "Bare", testing::ScriptMode::exitsAtOnce, "1.0", tmp / "m2");
  EXPECT_FALSE(UpdateService::forApp(bare, UpdateVersion(1, 0), {}, {}, main));
}

TEST_F(UpdateServiceTest, ForAppSaysWhyItGivesNoService) {
  using Reason = UpdateUnavailable::Reason;
  const fs::path file = UpdateChannel::channelFile(app);
  const fs::path off = UpdatePaths(app).offFile();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    Environment environment;
    Reason reason;
    std::string detail;
  };
  const Case cases[] = {
      {"no channel file", [&] { fs::remove(file); }, {}, Reason::noChannel, file.string()},
      {"switched off", [&] { testing::writeFile(off, ""); }, {}, Reason::switchedOff, off.string()},
      {"not JSON", [&] { testing::writeFile(file, "{product"); }, {}, Reason::badChannel, ""},
      {"a product that is no name", [&] { UpdateChannel::write(app, "Kivran Mac", server.url("/updates/")); }, {},
       Reason::badProduct, "Kivran Mac"},
      {"no product", [&] { testing::writeFile(file, "{}"); }, {}, Reason::badProduct, ""},
      {"a product that is no string", [&] { testing::writeFile(file, R"({"product": 7})"); }, {}, Reason::badProduct,
       file.string() + ": product is not a string"},
      {"a source that is not allowed", [&] { UpdateChannel::write(app, product, "ftp://example.com/updates/"); }, {},
       Reason::badSource, "ftp://example.com/updates/"},
      {"an override that is not allowed", [] {}, {{UpdateChannel::sourceVariable, "http://example.com/updates/"}},
       Reason::badSource, "http://example.com/updates/"},
      // Named without the user-info and query that made it unusable: they may be secrets.
      {"a mirror with a password and a query",
       [&] {
         UpdateChannel::write(app, product, server.url("/updates/"), {"https://me:pass-secret@mirror.example.net/u/?sig=x"});
       },
       {}, Reason::badSource, "https://mirror.example.net/u/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateChannel::write(app, product, server.url("/updates/"));
    fs::remove(off);
    c.spoil();
    UpdateUnavailable why{Reason::platformFailure, "untouched"};
    EXPECT_FALSE(UpdateService::forApp(app, UpdateVersion(1, 0), c.environment, {}, main, {}, &why));
    EXPECT_EQ(reasonName(why.reason), std::string(reasonName(c.reason)));
    if (c.reason == Reason::badChannel) {
      EXPECT_EQ(why.detail.rfind(file.string() + ": ", 0), 0u) << why.detail;
    } else {
      EXPECT_EQ(why.detail, c.detail);
    }
  }

  // A usable channel leaves the reason alone.
  UpdateChannel::write(app, product, server.url("/updates/"));
  fs::remove(off);
  UpdateUnavailable why{Reason::platformFailure, "untouched"};
  EXPECT_TRUE(UpdateService::forApp(app, UpdateVersion(1, 0), {}, {}, main, {}, &why));
  EXPECT_EQ(why.detail, "untouched");
}

TEST_F(UpdateServiceTest, FeedHeadersGoWithTheirRequestsAndNeverIntoTheLog) {
  server.reply(latestPath, bodyReply("denied for Bearer feed-secret", 403));
  HttpSettings settings;
  settings.idleTimeout = 10s;
  settings.latestHeaders = {"Authorization: Bearer feed-secret"};
  settings.fileHeaders = {"X-File-Token: file-secret"};
  service = UpdateService::forApp(app, UpdateVersion(1, 0), {}, [this](const std::string& line) { logs.push_back(line); },
                                  main, settings);
  ASSERT_TRUE(service);
  check();
  const auto records = server.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header("authorization"), "Bearer feed-secret");
  EXPECT_FALSE(records[0].header("x-file-token"));
  ASSERT_FALSE(logs.empty());
  for (const std::string& line : logs) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(UpdateServiceTest, AddressesInTheLogShowNoUserInfoNorQuery) {
  server.reply(latestPath, HttpReply::redirect("http://me:pass-secret@example.com/latest.json?X-Amz-Signature=sig-secret"));
  service = UpdateService::forApp(app, UpdateVersion(1, 0), {}, [this](const std::string& line) { logs.push_back(line); },
                                  main, {});
  ASSERT_TRUE(service);
  check();
  bool named = false;
  for (const std::string& line : logs) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    named = named || line.find("redirect refused: http://example.com/latest.json") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the refused address is named, redacted";
}

TEST_F(UpdateServiceTest, AnInstallAKilledHelperLeftIsSettledBeforeTheLastOutcomeIsRead) {
  // The helper swapped the bundles and was killed before it heard from the new version: the new
  // version's own start is judged by its ready signal, never by the start itself.
  const UpdatePaths paths(app);
  const fs::path staged = paths.staged("2.0");
  fs::create_directories(staged.parent_path());
  fs::copy(app, staged, fs::copy_options::recursive);
  testing::writeFile(staged / "Contents/Resources/new.txt", "2.0");
  InstallJournal journal;
  journal.version = "2.0";
  journal.stamp = "20261217-010203";
  journal.at = platform::nowMillis();
  journal.oldBundle = *JournalBundle::at(app);
  journal.newBundle = *JournalBundle::at(staged);
  journal.save(paths.journalFile());
  // The release 2.0 came from, which its self-check opens before it says that it is up.
  testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(UpdateManifest::fromFolder(staged, product, "2.0",
                                                                                            "Contents/MacOS/Quorvelle"),
                                                                 *signer));
  ASSERT_EQ(platform::exchangeItems(staged, app), 0);
  UpdateReady::setReadyPath(std::nullopt);

  // The start records itself for judgement, points the ready variable at its file and asks for a
  // helper (this bundle has none, which is logged); nothing is recorded yet.
  make(UpdateVersion(2, 0));
  EXPECT_FALSE(service->lastResult());
  EXPECT_FALSE(UpdateState::load(paths.stateFile()).lastResult);
  auto awaiting = InstallJournal::load(paths.journalFile());
  ASSERT_TRUE(awaiting && awaiting->started);
  EXPECT_EQ(awaiting->started->pid, platform::currentProcessId());
  EXPECT_EQ(UpdateReady::readyPath(), paths.readyFile(awaiting->started->token).string());
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.rfind("update: could not start the helper to judge 2.0: no_helper", 0) == 0;
  }));
  service.reset();

  // Once it said that it is up, the next start records "ok" and shows it. (This test program is
  // no bundle: a stand-in holds the helper its self-check looks for.)
  const fs::path readyFile = UpdateReady::readyPath().value_or("");
  ASSERT_TRUE(UpdateReady::signal({{UpdateReady::variable, readyFile.string()}}, true,
                                  testing::makeHelperOnlyBundle(tmp / "self")))
      << UpdateSelfCheck::readNote(readyFile).value_or("no self-check note");
  make(UpdateVersion(2, 0));
  ASSERT_TRUE(service->lastResult());
  EXPECT_EQ(*service->lastResult(), (UpdateLastResult::of(UpdateOutcome::ok, "2.0", "")));
  EXPECT_FALSE(UpdateReady::readyPath());
  EXPECT_TRUE(fs::exists(app / "Contents/Resources/new.txt"));
  const fs::path previous = paths.previous(journal.stamp);
  EXPECT_TRUE(fs::exists(previous / "Contents/MacOS/Quorvelle"));
  EXPECT_FALSE(fs::exists(previous / "Contents/Resources/new.txt"));
  EXPECT_EQ(UpdateState::load(paths.stateFile()).madePrevious, std::vector<std::string>{previous.parent_path().string()});
  EXPECT_FALSE(fs::exists(paths.journalFile()));
  EXPECT_FALSE(fs::exists(staged.parent_path()));
}

TEST_F(UpdateServiceTest, AnOldVersionsStartLeavesAnUnjudgedNewVersionToTheNextUpdate) {
  const UpdatePaths paths(app);
  InstallJournal journal;
  journal.version = "2.0";
  journal.stamp = "20261217-010203";
  journal.at = platform::nowMillis();
  journal.oldBundle = {{1, 1}, ""};
  journal.newBundle = *JournalBundle::at(app);
  journal.save(paths.journalFile());

  make();  // 1.0: not the version that awaits its judgement
  EXPECT_FALSE(service->lastResult());
  EXPECT_TRUE(fs::exists(paths.journalFile()));
  EXPECT_FALSE(InstallJournal::load(paths.journalFile())->started);
}

TEST_F(UpdateServiceTest, MarkLastResultShownSavesTheFlagAndNeverReloads) {
  publish("1.0");  // not newer: the checks below find nothing
  make();
  EXPECT_FALSE(service->lastResult());

  // A result recorded after creation is picked up by the next check, with a notification.
  UpdateState state;
  state.record(UpdateOutcome::rolledBack, "2.0", "not ready");
  state.lastAt = now - hour;
  writeState(state);
  check();
  ASSERT_TRUE(service->lastResult());
  EXPECT_EQ(service->lastResult()->outcome, UpdateOutcome::rolledBack);
  EXPECT_EQ(service->lastResult()->result, "rolled_back") << "apps read the stored word";
  EXPECT_EQ(seen.size(), 1u);

  service->markLastResultShown();
  EXPECT_FALSE(service->lastResult());
  EXPECT_TRUE(UpdateState::load(UpdatePaths(app).stateFile()).lastShown);
  EXPECT_EQ(seen.size(), 2u);
  service->markLastResultShown();
  EXPECT_EQ(seen.size(), 2u);

  writeState(state);  // lastShown false again on disk
  check();
  EXPECT_FALSE(service->lastResult());
  EXPECT_EQ(seen.size(), 2u);
}

// ---- the outcome of the update that started this process ----

TEST_F(UpdateServiceTest, AnOutcomeACheckReadFirstIsReportedOnce) {
  publish("1.0");
  make();
  service->watchForResult();
  UpdateState state;
  state.record(UpdateOutcome::ok, "1.0", "");
  state.lastAt = now;
  writeState(state);
  check();
  EXPECT_EQ(service->lastResult(), (UpdateLastResult::of(UpdateOutcome::ok, "1.0", "")));
  EXPECT_EQ(seen.size(), 1u);
  main->advance(UpdateService::resultWatch);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(main->pendingTimers(), 0u);
}

TEST_F(UpdateServiceTest, ForAppWatchesForTheOutcomeWhenTheHelperStartedThisProcess) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started by the helper" : "started by the user");
    fs::remove(UpdatePaths(app).stateFile());
    if (started) UpdateReady::setReadyPath((tmp / "ready-x").string());
    auto made = UpdateService::forApp(app, UpdateVersion(1, 0), {}, {}, main);
    UpdateReady::setReadyPath(std::nullopt);
    ASSERT_TRUE(made);
    int changes = 0;
    made->onChanged([&] { ++changes; });
    UpdateState state;
    state.record(UpdateOutcome::ok, "1.0", "");
    writeState(state);
    main->advance(UpdateService::resultWatchStep);
    EXPECT_EQ(changes, started ? 1 : 0);
    EXPECT_EQ(made->lastResult().has_value(), started);
    main->advance(UpdateService::resultWatch);
    EXPECT_EQ(main->pendingTimers(), 0u);
  }
}

// ---- checks ----

TEST_F(UpdateServiceTest, ChecksReportOnlyChangesOfTheOfferedVersion) {
  make();
  struct Step {
    const char* version;
    bool mandatory;
    std::vector<std::string> log;  // lines this check adds
    UpdatePhase phase;
    bool heldMandatory;
  };
  const Step steps[] = {
      {"2.0", false, {"update: 2.0 available"}, UpdatePhase::available, false},
      {"2.0", false, {}, UpdatePhase::available, false},
      // Same version text: the held offer stays, even though the new one is mandatory.
      {"2.0", true, {}, UpdatePhase::available, false},
      {"3.0", true, {"update: 3.0 available (mandatory)"}, UpdatePhase::available, true},
      {"1.0", false, {"update: none"}, UpdatePhase::none, false},
      {"0.9", false, {}, UpdatePhase::none, false},
  };
  size_t notified = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    publish(step.version, step.mandatory);
    logs.clear();
    check();
    EXPECT_EQ(logs, step.log);
    notified += step.log.empty() ? 0 : 1;
    EXPECT_EQ(seen.size(), notified);
    EXPECT_EQ(service->phase(), step.phase);
    if (step.phase == UpdatePhase::available) {
      ASSERT_TRUE(service->offer());
      EXPECT_EQ(service->offer()->mandatory, step.heldMandatory);
    } else {
      EXPECT_FALSE(service->offer());
    }
  }
}

TEST_F(UpdateServiceTest, EveryCheckEndsWithAnEventAfterItsChanges) {
  make();
  recordEvents();
  std::vector<int> order;
  service->onCheckEnded([&](const UpdateCheckEnd&) { order.push_back(1); });
  service->onCheckEnded([&](const UpdateCheckEnd&) { order.push_back(2); });
  struct Step {
    const char* name;
    std::function<void()> serve;
    CheckOutcome outcome;
    std::string version;
    std::string code;
    std::string description;
    UpdatePhase phase;
  };
  const Step steps[] = {
      {"an offer", [&] { publish("2.0"); }, CheckOutcome::offer, "2.0", "", "", UpdatePhase::available},
      // Nothing changes, yet the check ended and says what it found.
      {"the same offer", [&] { publish("2.0"); }, CheckOutcome::offer, "2.0", "", "", UpdatePhase::available},
      {"a server error", [&] { server.reply(latestPath, bodyReply("", 500)); }, CheckOutcome::error, "", "check_failed",
       "check_failed: HTTP 500", UpdatePhase::available},
      {"no release", [&] { server.reply(latestPath, bodyReply("", 404)); }, CheckOutcome::error, "", "no_release",
       "no_release: " + server.url(latestPath), UpdatePhase::available},
      {"nothing newer", [&] { publish("1.0"); }, CheckOutcome::none, "", "", "", UpdatePhase::none},
      {"nothing newer again", [&] { publish("0.9"); }, CheckOutcome::none, "", "", "", UpdatePhase::none},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.serve();
    checkEnds.clear();
    phaseAtEnd.clear();
    checkingAtEnd.clear();
    order.clear();
    logs.clear();
    check();
    ASSERT_EQ(checkEnds.size(), 1u);
    const UpdateCheckEnd& end = checkEnds[0];
    EXPECT_EQ(end.outcome, step.outcome);
    EXPECT_EQ(end.version, step.version);
    EXPECT_EQ(end.code, step.code);
    EXPECT_EQ(end.description, step.description);
    if (step.outcome == CheckOutcome::error) {
      EXPECT_EQ(logs, (std::vector<std::string>{"update check: " + step.description}));
    }
    EXPECT_EQ(phaseAtEnd, (std::vector<UpdatePhase>{step.phase}));
    EXPECT_EQ(checkingAtEnd, (std::vector<bool>{false}));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(downloadEnds.empty());
}

TEST_F(UpdateServiceTest, AReleaseStampedBeyondTheSlackAheadOfTheServicesClockWaitsForIt) {
  UpdateManifest manifest = UpdateManifest::fromFolder(app, product, "2.0", "Contents/MacOS/Quorvelle");
  manifest.issued = now + 25 * hour;  // signed by a clock a day and an hour ahead of this one
  server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
  make();
  recordEvents();

  check();
  ASSERT_EQ(checkEnds.size(), 1u);
  EXPECT_EQ(checkEnds[0].code, "release_from_future");
  EXPECT_EQ(service->phase(), UpdatePhase::none);
  EXPECT_TRUE(UpdateState::load(UpdatePaths(app).stateFile()).highestIssued.empty()) << "its stamp is not kept";

  now += 2 * hour;  // the service's clock, now within a day of the stamp
  check();
  ASSERT_EQ(checkEnds.size(), 2u);
  EXPECT_EQ(checkEnds[1].outcome, CheckOutcome::offer);
  EXPECT_EQ(service->phase(), UpdatePhase::available);
}

TEST_F(UpdateServiceTest, AListenerMayCheckAgainWhenACheckEnds) {
  publish("2.0");
  make();
  int ended = 0;
  service->onCheckEnded([&](const UpdateCheckEnd&) {
    if (++ended == 1) service->checkNow();
  });
  check();
  ASSERT_TRUE(main->runUntil([&] { return ended == 2; }));
  EXPECT_EQ(latestRequests(), 2);
}

TEST_F(UpdateServiceTest, AFailingCheckKeepsTheOfferAndOnlyLogs) {
  publish("2.0");
  make();
  check();
  ASSERT_EQ(service->phase(), UpdatePhase::available);
  size_t notified = seen.size();

  struct Case {
    HttpReply reply;
    std::string line;
  };
  const Case cases[] = {
      {bodyReply("", 500), "update check: check_failed: HTTP 500"},
      {bodyReply("", 404), "update check: no_release: " + server.url(latestPath)},
      {bodyReply("{}"), "update check: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    server.reply(latestPath, c.reply);
    logs.clear();
    check();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind(c.line, 0), 0u) << logs[0];
    EXPECT_EQ(service->phase(), UpdatePhase::available);
    ASSERT_TRUE(service->offer());
    EXPECT_EQ(service->offer()->manifest.version, "2.0");
    EXPECT_EQ(seen.size(), notified);
  }
}

TEST_F(UpdateServiceTest, OutsideTextCannotForgeLogLines) {
  // A release server that names a key holding a line break and control characters.
  const std::string keyId = "k\n2025-01-01 00:00:00 result: ok\r\x01";
  server.reply(latestPath, bodyReply(UpdateEnvelope(keyId, "AAAA", "e30=").toJSON()));
  make();
  check();
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "update check: signature_invalid: k\\n2025-01-01 00:00:00 result: ok\\r\\x01"}));
}

// An unsigned body of 4 MiB, as large as a check reads, that is all one token or names a key of
// that size: the reader's text and the key id are quoted short in the log and the event alike.
TEST_F(UpdateServiceTest, AHugeUnreadableBodyMakesAShortLineAndEvent) {
  const size_t size = static_cast<size_t>(UpdateClient::maxManifestBytes);
  const std::string keyed = UpdateEnvelope(std::string(size - 100, 'k'), "AAAA", "e30=").toJSON();
  ASSERT_LE(keyed.size(), size);
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  const Case cases[] = {
      {"one number", std::string(size, '7'), "envelope_unreadable"},
      {"one string never closed", "\"" + std::string(size - 1, 's'), "envelope_unreadable"},
      {"a member of one string with a control character", "{\"keyId\": \"" + std::string(size - 20, 's') + "\x01\"}",
       "envelope_unreadable"},
      {"a key id", keyed, "signature_invalid"},
  };
  make();
  recordEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), size) << "read whole, not refused for its size";
    server.reply(latestPath, bodyReply(c.body));
    logs.clear();
    checkEnds.clear();
    check();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(checkEnds.size(), 1u);
    EXPECT_EQ(checkEnds[0].code, c.code);
    EXPECT_EQ(logs[0].rfind("update check: " + std::string(c.code) + ": ", 0), 0u) << logs[0].substr(0, 300);
    EXPECT_LT(logs[0].size(), 300u);
    EXPECT_LT(checkEnds[0].description.size(), 300u);
    EXPECT_EQ("update check: " + checkEnds[0].description, logs[0]);
  }
}

TEST_F(UpdateServiceTest, OverlappingChecksMakeOneRequest) {
  publish("2.0");
  auto hold = gate();
  HttpReply reply = gatedReply(UpdateEnvelope::create(UpdateManifest::fromFolder(app, product, "2.0", "Contents/MacOS/Quorvelle"), *signer), 0, hold);
  server.reply(latestPath, reply);
  make();
  service->checkNow();
  service->checkNow();
  std::thread([this] { service->checkNow(); }).join();  // from another thread: switches to main
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  main->runPending();
  hold->open();
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  main->runPending();
  EXPECT_EQ(latestRequests(), 1);
  EXPECT_EQ(logs, (std::vector<std::string>{"update: 2.0 available"}));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UpdateServiceTest, DismissAppliesToTheOptionalOfferOfThisVersionOnly) {
  make();
  service->dismiss();  // nothing offered
  EXPECT_TRUE(seen.empty());

  publish("2.0", true);
  check();
  size_t notified = seen.size();
  service->dismiss();
  EXPECT_FALSE(service->dismissed());
  EXPECT_EQ(seen.size(), notified);

  publish("3.0");
  check();
  service->dismiss();
  EXPECT_TRUE(service->dismissed());
  EXPECT_EQ(seen.size(), notified + 2);

  publish("4.0");
  check();
  EXPECT_FALSE(service->dismissed());
}

// ---- the timer ----

// ---- phased rollout ----

TEST_F(UpdateServiceTest, APhasedReleaseReachesEachInstallOnItsDayInTimedChecks) {
  const int64_t day = 86400000;
  const int64_t issued = now;
  struct Case {
    const char* name;
    double fraction;     // the install's place, as drawn at its first sight of a phased release
    int64_t checkDay;    // when the check runs, in days after `issued`
    bool asked;          // checkNow rather than the timer
    bool mandatory;
    bool offered;
  };
  const Case cases[] = {
      {"0.1 on day 0", 0.1, 0, false, false, false},
      {"0.1 on day 1 (its turn is day 0.4)", 0.1, 1, false, false, true},
      {"0.9 on day 1", 0.9, 1, false, false, false},
      {"0.9 on day 3", 0.9, 3, false, false, false},
      {"0.9 on day 4 (its turn is day 3.6)", 0.9, 4, false, false, true},
      {"0.9 asked on day 0", 0.9, 0, true, false, true},
      {"0.9, mandatory, on day 0", 0.9, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatePaths(app).workFolder());
    UpdateState state;
    state.rolloutFraction = c.fraction;
    writeState(state);
    UpdateManifest manifest = UpdateManifest::fromFolder(app, product, "2.0", "Contents/MacOS/Quorvelle");
    manifest.issued = issued;
    manifest.rolloutDays = 4;
    manifest.mandatory = c.mandatory;
    server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
    now = issued + c.checkDay * day;
    make();
    const int before = latestRequests();
    if (c.asked) {
      check();
    } else {
      service->start();
      main->advance(UpdateService::firstCheck);
      ASSERT_TRUE(main->runUntil([&] { return !service->checking() && latestRequests() > before; }));
    }
    EXPECT_EQ(service->offer().has_value(), c.offered);
    EXPECT_EQ(UpdateState::load(UpdatePaths(app).stateFile()).rolloutFraction, c.fraction) << "kept, not drawn again";
    service->stop();
    service.reset();
  }
}

TEST_F(UpdateServiceTest, AnInstallDrawsItsPlaceOnceAndKeepsIt) {
  UpdateManifest manifest = UpdateManifest::fromFolder(app, product, "2.0", "Contents/MacOS/Quorvelle");
  manifest.issued = now;
  manifest.rolloutDays = 4;
  server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
  make();
  check();
  const double drawn = UpdateState::load(UpdatePaths(app).stateFile()).rolloutFraction;
  EXPECT_GE(drawn, 0.0);
  EXPECT_LT(drawn, 1.0);
  check();
  EXPECT_EQ(UpdateState::load(UpdatePaths(app).stateFile()).rolloutFraction, drawn);
}

TEST_F(UpdateServiceTest, PullingAPhasedReleaseBackStopsItReachingNewInstalls) {
  const int64_t day = 86400000;
  auto sign = [&](const std::string& version, int64_t issued, int64_t days) {
    UpdateManifest manifest = UpdateManifest::fromFolder(app, product, version, "Contents/MacOS/Quorvelle");
    manifest.issued = issued;
    manifest.rolloutDays = days;
    server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
  };
  auto timedOffer = [&](double fraction, const UpdateVersion& running) -> std::optional<std::string> {
    fs::remove_all(UpdatePaths(app).workFolder());
    UpdateState state;
    state.rolloutFraction = fraction;
    writeState(state);
    auto channel = UpdateChannel::read(app, {});
    HttpSettings settings;
    auto client = std::make_shared<const UpdateClient>(*channel, signer->asKeys(), makeHttpSession(settings),
                                                       platformCodeCheck());
    auto offer = client->check(running, nullptr, UpdateCheckTiming{false, now});
    if (!offer) return std::nullopt;
    return offer->manifest.version;
  };
  const int64_t start = now;
  sign("2.0", start, 4);
  now = start + 1 * day;
  EXPECT_EQ(timedOffer(0.1, UpdateVersion(1, 0)), "2.0") << "reached on day 0.4";
  EXPECT_EQ(timedOffer(0.9, UpdateVersion(1, 0)), std::nullopt) << "not yet";

  // 2.0 turns out bad: the maker re-signs 1.5 with a newer stamp (sign --allow-older).
  sign("1.5", start + 1 * day + 1, 0);
  now = start + 5 * day;
  EXPECT_EQ(timedOffer(0.9, UpdateVersion(1, 0)), "1.5") << "an install not reached gets the previous release";
  EXPECT_EQ(timedOffer(0.9, UpdateVersion(1, 5)), std::nullopt) << "or nothing";
  EXPECT_EQ(timedOffer(0.1, UpdateVersion(2, 0)), std::nullopt) << "an install on 2.0 stays on it";
}

TEST_F(UpdateServiceTest, TimerChecksTenSecondsAfterStartThenHourlyAfterEachCheckEnds) {
  publish("1.0");
  auto hold = gate();
  server.reply(latestPath, gatedReply(UpdateEnvelope::create(UpdateManifest::fromFolder(app, product, "1.0", "Contents/MacOS/Quorvelle"), *signer), 0, hold));
  make();
  service->start();
  main->advance(9900ms);
  EXPECT_EQ(latestRequests(), 0);
  main->advance(100ms);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  EXPECT_TRUE(service->checking());

  // The check takes 100 virtual seconds; the next one is due an hour after it ended.
  main->advance(100s);
  hold->open();
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  main->advance(3599s);
  EXPECT_EQ(latestRequests(), 1);
  main->advance(1s);
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  EXPECT_EQ(latestRequests(), 2);

  // stop during the wait: nothing more, ever.
  service->stop();
  EXPECT_EQ(main->pendingTimers(), 0u);
  main->advance(10 * 3600s);
  EXPECT_EQ(latestRequests(), 2);

  // start again: the 10-second delay starts over.
  service->start();
  main->advance(9999ms);
  EXPECT_EQ(latestRequests(), 2);
  main->advance(1ms);
  ASSERT_TRUE(server.waitForRequests(3, 10s));
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  EXPECT_TRUE(logs.empty());
}

TEST_F(UpdateServiceTest, StopCancelsTheRequestOfARunningTimedCheck) {
  auto hold = gate();
  server.reply(latestPath, gatedReply(std::string(100, 'x'), 0, hold));
  make();
  service->start();
  main->advance(10s);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  recordEvents();
  service->stop();
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("update check: ", 0), 0u);
  // The transport's own error has no code of the update system.
  ASSERT_EQ(checkEnds.size(), 1u);
  EXPECT_EQ(checkEnds[0].outcome, CheckOutcome::error);
  EXPECT_EQ(checkEnds[0].code, "check_failed");
  EXPECT_EQ("update check: " + checkEnds[0].description, logs[0]);
  main->advance(10 * 3600s);
  EXPECT_EQ(latestRequests(), 1);
}

TEST_F(UpdateServiceTest, AReleasedServiceEndsItsTimer) {
  publish("1.0");
  make();
  service->start();
  service.reset();
  main->advance(2 * 3600s);
  main->runPending();
  EXPECT_EQ(latestRequests(), 0);
}

// ---- download and restart ----

TEST_F(DownloadTest, WithoutAnOfferNothingHappens) {
  publish("1.0");
  make();
  check();
  service->downloadAndRestart([this] { closeApp(); });
  main->runPending();
  EXPECT_EQ(service->phase(), UpdatePhase::none);
  EXPECT_TRUE(seen.empty());
}

TEST_F(DownloadTest, ProgressIsForwardedAndTheHelperStartsBeforeTheAppCloses) {
  // Staging reports once per full 64 KiB buffer: two buffers, the second held back.
  publishWithNewFile(std::string(2 * UpdateClient::downloadBuffer, 'q'), UpdateClient::downloadBuffer);
  offerAndWatch();
  service->downloadAndRestart([this] { closeApp(); });
  EXPECT_EQ(service->phase(), UpdatePhase::downloading);
  ASSERT_TRUE(main->runUntil([&] { return service->progress() == 0.5; }));
  EXPECT_EQ(service->downloadBytes(), int64_t(2 * UpdateClient::downloadBuffer));

  // While downloading: a second hand-over and a check are both ignored.
  size_t notified = seen.size();
  int requests = latestRequests();
  service->downloadAndRestart([this] { closeApp(); });
  service->checkNow();
  main->runPending();
  EXPECT_FALSE(service->checking());
  EXPECT_EQ(latestRequests(), requests);
  EXPECT_EQ(seen.size(), notified);

  fileGate->open();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  EXPECT_EQ(helperStarts, (std::vector<std::string>{"2.0"}));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(logs, (std::vector<std::string>{"update: 2.0 downloaded; restarting"}));
  EXPECT_EQ(progressSeen, (std::vector<double>{0, 0, 0.5, 1.0, 1.0}));
  EXPECT_EQ(seen, (std::vector<UpdatePhase>{UpdatePhase::downloading, UpdatePhase::downloading,
                                           UpdatePhase::downloading, UpdatePhase::downloading,
                                           UpdatePhase::restarting}));
  EXPECT_TRUE(fs::exists(UpdatePaths(app).pendingFile()));
  // The event comes after the phase changed and before the app is closed.
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::started);
  EXPECT_EQ(downloadEnds[0].version, "2.0");
  EXPECT_EQ(phaseAtEnd, (std::vector<UpdatePhase>{UpdatePhase::restarting}));
  EXPECT_EQ(eventsWhenClosed, 1u);

  // Later reports touch nothing.
  service->progressForwarder()(1, 10);
  main->runPending();
  EXPECT_EQ(service->progress(), 1.0);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(DownloadTest, NothingToFetchReportsFullProgressAndHelperFailuresEndInError) {
  publish("2.0");  // every file is already in the live bundle
  offerAndWatch();

  struct Case {
    std::exception_ptr failure;
    std::string code;
    std::string line;
  };
  const Case cases[] = {
      {std::make_exception_ptr(UpdateError(UpdateErrorCode::noHelper, "/x/QuorvelleUpdater")), "no_helper",
       "update failed: no_helper: /x/QuorvelleUpdater"},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "download_failed", "update failed: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    helperFailure = c.failure;
    logs.clear();
    seen.clear();
    downloadEnds.clear();
    phaseAtEnd.clear();
    service->downloadAndRestart([this] { closeApp(); });
    ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::error; }));
    EXPECT_EQ(service->errorCode(), c.code);
    ASSERT_EQ(downloadEnds.size(), 1u);
    EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::error);
    EXPECT_EQ(downloadEnds[0].version, "2.0");
    EXPECT_EQ(downloadEnds[0].code, c.code);
    EXPECT_EQ("update failed: " + downloadEnds[0].description, c.line);
    EXPECT_EQ(phaseAtEnd, (std::vector<UpdatePhase>{UpdatePhase::error}));
    EXPECT_EQ(service->progress(), 1.0);
    EXPECT_EQ(service->downloadBytes(), 0);
    EXPECT_EQ(logs, (std::vector<std::string>{c.line}));
    EXPECT_EQ(seen, (std::vector<UpdatePhase>{UpdatePhase::downloading, UpdatePhase::downloading, UpdatePhase::error}));
    ASSERT_TRUE(service->offer());

    // A report that arrives after the failure changes nothing.
    std::thread([forward = service->progressForwarder()] { forward(3, 10); }).join();
    main->runPending();
    EXPECT_EQ(service->progress(), 1.0);
    EXPECT_EQ(seen.size(), 3u);
  }
  EXPECT_EQ(closed, 0);

  // From error with the offer still held, a new attempt starts over and can succeed.
  helperFailure = nullptr;
  service->downloadAndRestart([this] { closeApp(); });
  EXPECT_EQ(service->errorCode(), "");
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  EXPECT_EQ(closed, 1);
}

TEST_F(DownloadTest, OtherCopiesStopTheHandOverBeforeStaging) {
  publishWithNewFile("0123456789", 10);
  offerAndWatch();
  service->setOtherCopies([] { return int64_t{1}; });
  service->downloadAndRestart([this] { closeApp(); });
  main->runPending();
  EXPECT_EQ(service->phase(), UpdatePhase::error);
  EXPECT_EQ(service->errorCode(), "other_copies");
  EXPECT_EQ(logs, (std::vector<std::string>{"update failed: other_copies"}));
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::error);
  EXPECT_EQ(downloadEnds[0].code, "other_copies");
  EXPECT_EQ(downloadEnds[0].description, "other_copies");
  EXPECT_EQ(server.requests(filePath), 0);
  EXPECT_FALSE(fs::exists(UpdatePaths(app).staged("2.0")));
  EXPECT_EQ(closed, 0);
}

// An app without a helper would be told "restarting" and closed with nothing installed.
TEST_F(DownloadTest, WithoutAWayToStartTheHelperTheDownloadFailsAndTheAppStays) {
  publishWithNewFile("0123456789", 5);
  offerAndWatch();
  struct Case {
    const char* name;
    bool duringStaging;  // the app drops the helper while the download runs
    int fileRequests;
  };
  const Case cases[] = {
      {"before the download", false, 0},
      {"while downloading", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    downloadEnds.clear();
    phaseAtEnd.clear();
    fileGate = gate();
    server.reply(filePath, gatedReply("0123456789", 5, fileGate));
    int requestsBefore = server.requests(filePath);
    int allBefore = server.requests();
    service->setStartHelper(c.duringStaging ? [this](const std::string& version) { helperStarts.push_back(version); }
                                            : std::function<void(const std::string&)>());
    service->downloadAndRestart([this] { closeApp(); });
    if (c.duringStaging) {
      ASSERT_TRUE(server.waitForRequests(allBefore + 1, 10s));
      service->setStartHelper({});
      fileGate->open();
    }
    ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::error; }));
    EXPECT_EQ(service->errorCode(), "no_helper");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "update failed: no_helper: the app gives no way to start the helper");
    ASSERT_EQ(downloadEnds.size(), 1u);
    EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::error);
    EXPECT_EQ(downloadEnds[0].code, "no_helper");
    EXPECT_EQ(downloadEnds[0].description, "no_helper: the app gives no way to start the helper");
    EXPECT_EQ(server.requests(filePath) - requestsBefore, c.fileRequests);
    EXPECT_TRUE(service->offer());
  }
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(helperStarts.empty());
}

TEST_F(DownloadTest, CancelLeavesNothingStagedAndKeepsTheOffer) {
  // Two buffers, the second held back: the first is in the partial folder when the user cancels.
  publishWithNewFile(std::string(2 * UpdateClient::downloadBuffer, 'q'), UpdateClient::downloadBuffer);
  offerAndWatch();
  const UpdatePaths paths(app);
  const fs::path stagingRoot = paths.staged("2.0").parent_path();
  cancelMidway();
  EXPECT_TRUE(fs::exists(paths.partialFolder("2.0")));
  // Until staging stopped and its files are gone, the download is not over.
  EXPECT_EQ(service->phase(), UpdatePhase::downloading);
  service->downloadAndRestart([this] { closeApp(); });
  service->cancelDownload();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() != UpdatePhase::downloading; }));

  EXPECT_EQ(service->phase(), UpdatePhase::available);
  ASSERT_TRUE(service->offer());
  EXPECT_EQ(service->offer()->manifest.version, "2.0");
  EXPECT_EQ(service->errorCode(), "");
  EXPECT_FALSE(fs::exists(stagingRoot));
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::cancelled);
  EXPECT_EQ(downloadEnds[0].version, "2.0");
  EXPECT_EQ(phaseAtEnd, (std::vector<UpdatePhase>{UpdatePhase::available}));
  EXPECT_EQ(seen.back(), UpdatePhase::available);
  EXPECT_EQ(logs, (std::vector<std::string>{"update: download of 2.0 cancelled"}));
  EXPECT_TRUE(helperStarts.empty());
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(server.requests(filePath), 1);

  // The offer can be taken again, from the start.
  fileGate->open();
  service->downloadAndRestart([this] { closeApp(); });
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  EXPECT_EQ(server.requests(filePath), 2);
  EXPECT_EQ(closed, 1);
}

TEST_F(DownloadTest, CancelAfterStagingFinishedStillLeavesNothingStaged) {
  publishWithNewFile("0123456789", 10);
  offerAndWatch();
  const UpdatePaths paths(app);
  service->downloadAndRestart([this] { closeApp(); });
  // Staging wrote pending.json, but the main thread has not heard of it yet.
  for (int i = 0; i < 6000 && !fs::exists(paths.pendingFile()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(paths.pendingFile()));
  service->cancelDownload();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() != UpdatePhase::downloading; }));
  EXPECT_EQ(service->phase(), UpdatePhase::available);
  EXPECT_FALSE(fs::exists(paths.staged("2.0").parent_path()));
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::cancelled);
  EXPECT_TRUE(helperStarts.empty());
  EXPECT_EQ(closed, 0);
}

TEST_F(DownloadTest, CancelDoesNothingOnceTheHelperStartedOrWithoutADownload) {
  publish("2.0");
  offerAndWatch();
  service->cancelDownload();
  main->runPending();
  EXPECT_EQ(service->phase(), UpdatePhase::available);
  EXPECT_TRUE(seen.empty());

  service->downloadAndRestart([this] { closeApp(); });
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  service->cancelDownload();
  std::thread([this] { service->cancelDownload(); }).join();
  main->runPending();
  EXPECT_EQ(service->phase(), UpdatePhase::restarting);
  EXPECT_TRUE(fs::exists(UpdatePaths(app).pendingFile()));
  EXPECT_TRUE(fs::exists(UpdatePaths(app).staged("2.0")));
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::started);
  EXPECT_EQ(closed, 1);
}

// A folder another staging run holds is not this run's to clear.
TEST_F(DownloadTest, AListenerMayCancelAsTheDownloadStarts) {
  publishWithNewFile("0123456789", 10);
  offerAndWatch();
  service->onChanged([this] {
    if (service->phase() == UpdatePhase::downloading) service->cancelDownload();
  });
  service->downloadAndRestart([this] { closeApp(); });
  main->runPending();
  EXPECT_EQ(service->phase(), UpdatePhase::available);
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::cancelled);
  EXPECT_EQ(server.requests(filePath), 0);
  EXPECT_EQ(closed, 0);
}

// The counter an app plugs in with one line: other processes running this bundle's program.
TEST_F(DownloadTest, TheCopiesCounterStopsTheHandOverWhileAnotherCopyRuns) {
  // This app's own program, running elsewhere: the hand-over waits.
  const fs::path program = app / "Contents/MacOS/Quorvelle";
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);
  publishWithNewFile("0123456789", 10);
  offerAndWatch();
  service->setOtherCopies(service->copiesOfThisApp());
  platform::SpawnOptions options;
  options.executable = program;
  options.arguments = {"60"};
  platform::ChildProcess child(platform::spawnProcess(options));
  service->downloadAndRestart([this] { closeApp(); });
  main->runPending();
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(service->errorCode(), "other_copies");
  EXPECT_EQ(server.requests(filePath), 0);
  EXPECT_EQ(closed, 0);
}

TEST_F(DownloadTest, AWorkFolderOthersControlEndsInErrorBeforeStaging) {
  publishWithNewFile("0123456789", 10);
  offerAndWatch();
  const UpdatePaths paths(app);
  testing::forEachUnsafeWorkFolder(paths, tmp / "elsewhere", [&](const fs::path& refused) {
    const std::string before = testing::treeSnapshot(tmp.path());
    logs.clear();
    seen.clear();
    service->downloadAndRestart([this] { closeApp(); });
    ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::error; }));
    EXPECT_EQ(service->errorCode(), "work_folder_unsafe");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("update failed: work_folder_unsafe: " + refused.string() + " ", 0), 0u) << logs[0];
    EXPECT_EQ(seen, (std::vector<UpdatePhase>{UpdatePhase::downloading, UpdatePhase::error}));
    EXPECT_EQ(testing::treeSnapshot(tmp.path()), before);
  });
  EXPECT_EQ(server.requests(filePath), 0);
  EXPECT_TRUE(helperStarts.empty());
  EXPECT_EQ(closed, 0);
}

TEST_F(DownloadTest, ATranslocatedAppIsNotUpdated) {
  app = makeApp(tmp / "private/var/folders/AppTranslocation/ABCD/d", server.url("/updates/"));
  publish("2.0");
  offerAndWatch();
  service->downloadAndRestart([this] { closeApp(); });
  main->runPending();
  EXPECT_EQ(service->errorCode(), "no_write");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "update failed: no_write: the app runs from where it was downloaded; move it to Applications first"}));
  EXPECT_EQ(seen, (std::vector<UpdatePhase>{UpdatePhase::downloading, UpdatePhase::error}));
  EXPECT_FALSE(fs::exists(UpdatePaths(app).workFolder()));
  EXPECT_EQ(closed, 0);
}

// ---- installing later ----

TEST_F(InstallLaterTest, ADownloadWaitsReadyAndSurvivesARestartWithNothingFetchedAgain) {
  publishRelease();
  offered(/*download=*/true);
  EXPECT_TRUE(helperStarts.empty());
  EXPECT_TRUE(quietStarts.empty());
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(service->stagedVersion(), "2.0");
  EXPECT_EQ(logs, (std::vector<std::string>{"update: 2.0 downloaded; ready to install"}));
  ASSERT_EQ(downloadEnds.size(), 1u);
  EXPECT_EQ(downloadEnds[0].outcome, DownloadOutcome::staged);
  EXPECT_EQ(server.requests(filePath), 1);

  restart();
  EXPECT_EQ(service->stagedVersion(), "2.0");
  EXPECT_EQ(service->phase(), UpdatePhase::none) << "only a check says whether it is still offered";
  check();
  EXPECT_EQ(service->phase(), UpdatePhase::readyToInstall);
  EXPECT_EQ(logs, (std::vector<std::string>{"update: 2.0 available", "update: 2.0 ready to install"}));
  check();
  EXPECT_EQ(logs.size(), 2u) << "the same offer again changes nothing";
  EXPECT_EQ(server.requests(filePath), 1) << "nothing fetched again";

  // Now: the staged release is handed over as it stands.
  service->downloadAndRestart([this] { closeApp(); });
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  EXPECT_EQ(helperStarts, (std::vector<std::string>{"2.0"}));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(server.requests(filePath), 1);
  EXPECT_EQ(keptChoice(), (UpdateInstallChoice{"2.0", UpdateInstallTime::now}));
}

// A staged release is installed only while the checks still offer exactly it.
TEST_F(InstallLaterTest, AStagedReleaseNoLongerOfferedIsRemovedAndNeverInstalledOnQuit) {
  struct Case {
    const char* name;
    std::function<void()> change;
    UpdatePhase phase;
  };
  const Case cases[] = {
      {"pulled back", [&] { publish("1.0"); }, UpdatePhase::none},
      {"a newer release is offered", [&] { publish("3.0"); }, UpdatePhase::available},
      {"the same version with other files", [&] { publishWithNewFile("other bytes", SIZE_MAX); }, UpdatePhase::available},
      {"the same files signed anew as mandatory",
       [&] { publishWithNewFile(std::string(3 * UpdateClient::downloadBuffer, 'n'), SIZE_MAX, /*mandatory=*/true); },
       UpdatePhase::available},
  };
  for (const Case& c : cases) {
    for (bool restarted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? ", found by the next run of the app" : ""));
      service.reset();
      fs::remove_all(UpdatePaths(app).workFolder());
      fs::remove_all(tmp / "release");
      publishRelease();
      offered(/*download=*/true);
      service->installWhenQuitting();
      EXPECT_EQ(keptChoice(), (UpdateInstallChoice{"2.0", UpdateInstallTime::onQuit}));
      if (restarted) {
        restart();
        check();
        ASSERT_EQ(service->phase(), UpdatePhase::readyToInstall);
      }
      fs::remove_all(tmp / "release");
      c.change();
      check();
      EXPECT_EQ(service->phase(), c.phase);
      EXPECT_FALSE(service->stagedVersion());
      EXPECT_FALSE(stagedOnDisk());
      EXPECT_FALSE(keptChoice()) << "an answer for 2.0 is for 2.0 only";
      EXPECT_FALSE(service->appQuitting());
      EXPECT_TRUE(quietStarts.empty());
    }
  }
  service.reset();
}

// The maker may pull a release back after this run's last check: quitting looks once more and
// installs only what the source still offers exactly. A source that does not answer cannot say
// that the release was pulled back: what was verified and signed is installed as chosen.
TEST_F(InstallLaterTest, QuittingLooksOnceMoreAndInstallsNothingPulledBackMeanwhile) {
  const auto answers = testing::scaled(60s);  // well beyond a loopback answer
  const auto silent = 50ms;                   // the gated source never answers within it
  struct Case {
    const char* name;
    std::function<void()> change;  // after the last check, before the quit
    std::chrono::milliseconds limit;
    bool installs;
    std::string first;  // how the first log line of the quit starts
  };
  const Case cases[] = {
      {"pulled back", [&] { publish("1.0"); }, answers, false, "update: removed the staged 2.0: it is no longer offered"},
      {"a newer release is offered", [&] { publish("3.0"); }, answers, false,
       "update: removed the staged 2.0: 3.0 is offered now"},
      {"the same version with other files", [&] { publishWithNewFile("other bytes", SIZE_MAX); }, answers, false,
       "update: removed the staged 2.0: the release offered now has other files"},
      {"still offered", [] {}, answers, true, "update: 2.0 installs as the app quits"},
      {"the source fails", [&] { server.reply(latestPath, bodyReply("", 503)); }, answers, true,
       "update: could not check that 2.0 is still offered ("},
      {"the source does not answer in time", [&] { server.reply(latestPath, gatedReply("{}", 0, gate())); }, silent, true,
       "update: could not check that 2.0 is still offered ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    fs::remove_all(UpdatePaths(app).workFolder());
    fs::remove_all(tmp / "release");
    publishRelease();
    offered(/*download=*/true);
    UpdateAutomation automation;
    automation.quitCheckTimeout = c.limit;
    service->setAutomation(automation);
    service->installWhenQuitting();
    fs::remove_all(tmp / "release");
    c.change();
    logs.clear();
    quietStarts.clear();
    EXPECT_EQ(service->appQuitting(), c.installs);
    EXPECT_EQ(quietStarts, c.installs ? std::vector<std::string>{"2.0"} : std::vector<std::string>{});
    EXPECT_EQ(stagedOnDisk(), c.installs);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0].rfind(c.first, 0), 0u) << logs[0];
    if (c.installs) {
      EXPECT_EQ(service->phase(), UpdatePhase::restarting);
      EXPECT_EQ(logs.back(), "update: 2.0 installs as the app quits");
    } else {
      EXPECT_FALSE(service->stagedVersion());
      EXPECT_FALSE(keptChoice()) << "the answer goes with its release";
    }
    for (auto& g : gates) g->open();
  }
  service.reset();
}

// An install that is not settled (here a newer version live that awaits its judgement) may keep a
// bundle in the update- folder: the start leaves what is staged to it, even a release it would
// otherwise remove.
TEST_F(InstallLaterTest, AtCreationWhatIsStagedIsLeftAloneWhileAnInstallIsUnsettled) {
  publishRelease();
  offered(/*download=*/true);
  service.reset();
  const UpdatePaths paths(app);
  InstallJournal journal;
  journal.version = "3.0";
  journal.stamp = "20260101-000000";
  journal.at = platform::nowMillis();
  journal.newBundle = *JournalBundle::at(app);
  journal.save(paths.journalFile());
  logs.clear();
  make(UpdateVersion(2, 0));
  EXPECT_EQ(logs, std::vector<std::string>{"update: 3.0 is live and awaits its judgement; the next update takes it up"});
  EXPECT_TRUE(fs::exists(paths.pendingFile()));
  EXPECT_TRUE(fs::exists(paths.staged("2.0")));
  EXPECT_TRUE(fs::exists(paths.journalFile()));
  EXPECT_FALSE(service->stagedVersion());
}

// Whether quitting installs: only a ready update the user chose to install on quit, or gave no
// answer for while installing on quit is the app's setting.
TEST_F(InstallLaterTest, QuittingInstallsOnlyWhatTheUserChoseForThatVersion) {
  struct Case {
    const char* name;
    std::function<void(UpdateService&)> answer;
    bool installOnQuit;
    bool installs;
  };
  const Case cases[] = {
      {"when I quit", [](UpdateService& s) { s.installWhenQuitting(); }, false, true},
      {"now, then the hand-over failed", [&](UpdateService&) {
         UpdateState state = UpdateState::load(UpdatePaths(app).stateFile());
         state.installChoice = UpdateInstallChoice{"2.0", UpdateInstallTime::now};
         writeState(state);
       }, false, true},
      {"at the next start", [](UpdateService& s) { s.installAtNextStart(); }, true, false},
      {"declined", [](UpdateService& s) { s.dismiss(); }, true, false},
      {"skipped", [](UpdateService& s) { s.skipVersion(); }, true, false},
      {"no answer", [](UpdateService&) {}, false, false},
      {"no answer, install on quit by default", [](UpdateService&) {}, true, true},
      {"when I quit, for another version", [&](UpdateService&) {
         UpdateState state = UpdateState::load(UpdatePaths(app).stateFile());
         state.installChoice = UpdateInstallChoice{"1.5", UpdateInstallTime::onQuit};
         writeState(state);
       }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatePaths(app).workFolder());
    fs::remove_all(tmp / "release");
    publishRelease();
    offered(/*download=*/true);
    UpdateAutomation automation;
    automation.installOnQuit = c.installOnQuit;
    // The answer is given, then the app runs again: what counts is what the state kept.
    c.answer(*service);
    if (service->phase() == UpdatePhase::readyToInstall || service->phase() == UpdatePhase::available) {
      ASSERT_TRUE(main->runUntil([&] { return service->phase() != UpdatePhase::downloading; }));
    }
    restart();
    service->setAutomation(automation);
    check();
    EXPECT_EQ(service->appQuitting(), c.installs);
    EXPECT_EQ(quietStarts, c.installs ? std::vector<std::string>{"2.0"} : std::vector<std::string>{});
    EXPECT_TRUE(helperStarts.empty());
    EXPECT_EQ(service->phase(), c.installs ? UpdatePhase::restarting
                                           : std::string(c.name) == "skipped" ? UpdatePhase::none
                                                                              : UpdatePhase::readyToInstall);
    if (c.installs) {
      EXPECT_EQ(logs.back(), "update: 2.0 installs as the app quits");
    }
    if (std::string(c.name) == "skipped") {
      EXPECT_FALSE(stagedOnDisk());
      EXPECT_EQ(UpdateState::load(UpdatePaths(app).stateFile()).skipVersions, std::vector<std::string>{"2.0"});
    }
    service.reset();
  }
}

TEST_F(InstallLaterTest, AnAnswerToInstallLaterDownloadsQuietly) {
  publishRelease();
  offered();
  service->installAtNextStart();
  EXPECT_EQ(service->phase(), UpdatePhase::downloading);
  EXPECT_EQ(service->installChoice(), UpdateInstallTime::nextStart);
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::readyToInstall; }));
  EXPECT_EQ(logs, (std::vector<std::string>{"update: 2.0 installs at the next start", "update: 2.0 downloaded; ready to install"}));
  EXPECT_FALSE(service->appQuitting()) << "chosen for the next start, not for quitting";
  EXPECT_TRUE(quietStarts.empty());
  EXPECT_EQ(closed, 0);
}

TEST_F(InstallLaterTest, AtTheNextStartTheHelperStartsBeforeAnythingIsShownWhileStillOffered) {
  publishRelease();
  offered();
  service->installAtNextStart();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::readyToInstall; }));

  restart();
  int carriedOn = 0;
  service->installAtStart([this] { closeApp(); }, [&] { ++carriedOn; });
  ASSERT_TRUE(main->runUntil([&] { return closed + carriedOn > 0; }));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(carriedOn, 0);
  EXPECT_EQ(helperStarts, std::vector<std::string>{"2.0"}) << "a normal start of the new version, not a quiet one";
  EXPECT_TRUE(quietStarts.empty());
  EXPECT_EQ(service->phase(), UpdatePhase::restarting);
  EXPECT_EQ(server.requests(filePath), 1);

  // Pulled back in the meantime: the app carries on and the leftovers go.
  restart();
  publish("1.0");
  service->installAtStart([this] { closeApp(); }, [&] { ++carriedOn; });
  ASSERT_TRUE(main->runUntil([&] { return carriedOn > 0; }));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(helperStarts.empty());
  EXPECT_FALSE(stagedOnDisk());

  // Nothing due: it carries on at once, without a check.
  restart();
  int requests = latestRequests();
  service->installAtStart([this] { closeApp(); }, [&] { ++carriedOn; });
  EXPECT_EQ(carriedOn, 2);
  EXPECT_EQ(latestRequests(), requests);
}

TEST_F(InstallLaterTest, AnAutomaticDownloadNeverStartsWhileAnotherCopyRunsOrTheBundleCannotBeReplaced) {
  publishRelease();
  make();
  UpdateAutomation automation;
  automation.downloadAutomatically = true;
  service->setAutomation(automation);
  int64_t copies = 1;
  service->setOtherCopies([&] { return copies; });
  check();
  EXPECT_EQ(service->phase(), UpdatePhase::available);
  EXPECT_EQ(logs.back(), "update: 2.0 is not downloaded automatically: other_copies");
  EXPECT_EQ(server.requests(filePath), 0);

  copies = 0;
  check();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::readyToInstall; }));
  EXPECT_EQ(server.requests(filePath), 1);
  EXPECT_FALSE(service->appQuitting()) << "downloading by itself is no answer to install";

  // A bundle that cannot be replaced: nothing is made beside it.
  service.reset();
  app = makeApp(tmp / "private/var/folders/AppTranslocation/ABCD/d", server.url("/updates/"));
  publish("2.0");
  logs.clear();
  make();
  service->setAutomation(automation);
  check();
  EXPECT_EQ(service->phase(), UpdatePhase::available);
  EXPECT_EQ(logs.back(),
            "update: 2.0 is not downloaded automatically: no_write: the app runs from where it was downloaded; move it "
            "to Applications first");
  EXPECT_FALSE(fs::exists(UpdatePaths(app).workFolder()));
}

TEST_F(InstallLaterTest, TheCheckIntervalIsTheAppsSetting) {
  publish("1.0");
  make();
  UpdateAutomation automation;
  automation.checkInterval = 60s;
  service->setAutomation(automation);
  service->start();
  main->advance(UpdateService::firstCheck);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  main->advance(59s);
  EXPECT_EQ(latestRequests(), 1);
  main->advance(1s);
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  ASSERT_TRUE(main->runUntil([&] { return !service->checking(); }));
  service->stop();
}

TEST_F(InstallLaterTest, ProgressTellsBytesDoneAndSpeedAndItsTotalNeverGoesDown) {
  publishWithNewFile(std::string(2 * UpdateClient::downloadBuffer, 'q'), UpdateClient::downloadBuffer);
  offered();
  service->download();
  ASSERT_TRUE(main->runUntil([&] { return service->downloadedBytes() == int64_t(UpdateClient::downloadBuffer); }));
  const int64_t total = service->downloadBytes();
  EXPECT_EQ(total, int64_t(2 * UpdateClient::downloadBuffer));
  // A file that starts over: staging's own total may shrink or its count restart; the service's
  // total holds.
  std::this_thread::sleep_for(20ms);
  service->progressForwarder()(1000, total - 5000);
  main->runPending();
  EXPECT_EQ(service->downloadBytes(), total);
  EXPECT_EQ(service->downloadedBytes(), 1000);
  EXPECT_DOUBLE_EQ(service->progress(), 1000.0 / static_cast<double>(total));
  std::this_thread::sleep_for(20ms);
  service->progressForwarder()(3000, total);
  main->runPending();
  EXPECT_GT(service->downloadSpeed(), 0) << "2000 bytes since the count restarted";
  fileGate->open();
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::readyToInstall; }));
  EXPECT_EQ(service->downloadBytes(), total);
}

TEST_F(DownloadTest, TheDefaultStartHelperRunsTheBundledHelperForTheStagedVersion) {
  fs::path out = tmp / "helper-args.txt";
  testing::writeFile(app / UpdateService::helperPath,
                     "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$QRV_TEST_OUT.tmp\"\n"
                     "mv \"$QRV_TEST_OUT.tmp\" \"$QRV_TEST_OUT\"\n",
                     fs::perms(0755));
  publish("2.0");
  make();
  check();
  ::setenv("QRV_TEST_OUT", out.c_str(), 1);
  service->downloadAndRestart([this] { closeApp(); });
  ASSERT_TRUE(main->runUntil([&] { return service->phase() == UpdatePhase::restarting; }));
  ::unsetenv("QRV_TEST_OUT");
  EXPECT_EQ(closed, 1);
  for (int i = 0; i < 1200 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"apply", "--live", UpdatePaths(app).live().string(), "--version", "2.0"}));
  // This process's own arguments are passed on, without the program path.
  std::vector<std::string> own = platform::ownArguments();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(decodeArgs(lines[8]), std::vector<std::string>(own.begin() + 1, own.end()));
}

// ---- thread confinement ----

// A debug build stops at once a call from a thread the service is not confined to, instead of a
// data race that shows up now and then; the calls that switch to the main thread themselves may
// come from anywhere.
TEST_F(UpdateServiceTest, DebugBuildsStopACallFromAnotherThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the service has worker threads
  make();
  EXPECT_DEATH(std::thread([this] { service->dismiss(); }).join(), "called on another thread");
  EXPECT_DEATH(std::thread([this] { (void)service->phase(); }).join(), "called on another thread");
  std::thread([this] {
    service->checkNow();
    service->cancelDownload();
  }).join();
  check();
  EXPECT_EQ(service->phase(), UpdatePhase::none);
#endif
}

// ---- a release for a newer system ----

TEST_F(UpdateServiceTest, AReleaseForANewerSystemIsNotOfferedAndTheCheckSaysWhy) {
  struct SystemAt {
    explicit SystemAt(std::string version) { platform::overrideSystemVersion(std::move(version)); }
    ~SystemAt() { platform::overrideSystemVersion(std::nullopt); }
  };
  make();
  recordEvents();
  UpdateManifest manifest = UpdateManifest::fromFolder(app, product, "2.0", "Contents/MacOS/Quorvelle");
  manifest.minSystemVersion = "15";
  manifest.mandatory = true;  // mandatory or not: it could not run here
  server.reply(latestPath, bodyReply(UpdateEnvelope::create(manifest, *signer)));
  {
    SystemAt system("14.5");
    check();
    check();
  }
  ASSERT_EQ(checkEnds.size(), 2u);
  for (const UpdateCheckEnd& end : checkEnds) {
    EXPECT_EQ(end.outcome, CheckOutcome::none);
    EXPECT_EQ(end.version, "2.0");
    EXPECT_EQ(end.reason, "needs system 15 or later");
  }
  EXPECT_EQ(service->phase(), UpdatePhase::none);
  EXPECT_FALSE(service->offer());
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "update: 2.0 needs system 15 or later"), 1) << "once, not every check";
  EXPECT_FALSE(fs::exists(UpdatePaths(app).staged("2.0"))) << "nothing is downloaded";

  SystemAt system("15.0.1");
  check();
  ASSERT_EQ(checkEnds.size(), 3u);
  EXPECT_EQ(checkEnds[2].outcome, CheckOutcome::offer);
  EXPECT_EQ(checkEnds[2].reason, "");
  EXPECT_EQ(service->phase(), UpdatePhase::available);
}

}  // namespace
}  // namespace quorvelle
