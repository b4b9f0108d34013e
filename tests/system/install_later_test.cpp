// Installing later, over real processes: the sample app (this build's, in a bundle with this
// build's helper) is offered 2.0 by a loopback server, the user's answer is given on its command
// line, and the app ends one way or another. What counts is what is live afterwards, what the
// state holds and what update.log says.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/gate.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const product = "kivran-mac";
const char* const exe = "Contents/MacOS/Quorvelle";
const std::string sampleApp = QUORVELLE_SAMPLE_APP_EXE;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The processes whose program lies under `folder`: the apps of every version and the helper copy.
std::vector<pid_t> processesUnder(const fs::path& under) {
  std::vector<pid_t> found;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(under, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    fs::path program = fs::read_symlink(entry.path() / "exe", ignored);
    if (!ignored && program.string().rfind(folder.string() + "/", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

enum class Ending {
  quit,             // SIGTERM: the sample app's normal quit
  killed,           // SIGKILL once the answer is given and the release staged
  crashWhileStaging,  // SIGKILL while the release is being downloaded
  helperKilled,     // a normal quit, and the helper is killed before it moves anything
  endsItself,       // --update hands over and quits; --skip skips and quits
};

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::quit: return "normal quit";
    case Ending::killed: return "SIGKILL";
    case Ending::crashWhileStaging: return "crash during staging";
    case Ending::helperKilled: return "killed helper";
    case Ending::endsItself: return "quits by itself";
  }
  return "?";
}

class InstallLaterRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeBundle(live, "1.0", std::string(4096, 'a'));
    makeBundle(dir / "release-2.0" / "Quorvelle.app", "2.0", std::string(1 << 20, 'b'));
  }

  void TearDown() override {
    if (gate) gate->open();
    for (pid_t pid : processesUnder(dir.path())) platform::killProcess(pid);
    for (pid_t pid : apps) platform::reapIfChild(pid);
  }

  fs::path makeBundle(const fs::path& app, const std::string& version, const std::string& data) {
    testing::writeFile(app / "Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "  <key>CFBundleExecutable</key>\n  <string>Quorvelle</string>\n"
                       "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
                       "</dict>\n</plist>\n");
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Helpers");
    fs::copy_file(sampleApp, app / exe);
    fs::copy_file(testing::updaterExe, app / "Contents/Helpers/QuorvelleUpdater");
    testing::writeFile(app / "Contents/Resources/data.bin", data);
    UpdateChannel::write(app, product, server.url("/updates/"));
    return app;
  }

  // Serves the bundle of `version` as the latest release, signed at `issued`; its data file goes
  // through `gate` when one is given.
  UpdateManifest publish(const std::string& version, int64_t issued, bool gated = false) {
    const fs::path bundle = dir / ("release-" + version) / "Quorvelle.app";
    UpdateManifest manifest = UpdateManifest::fromFolder(bundle, product, version, exe);
    manifest.issued = issued;
    for (const UpdateFile& file : manifest.files) {
      const std::string path = "/updates/kivran-mac/files/" + file.sha256;
      std::string content = readText(bundle / file.path);
      if (gated && file.path == "Contents/Resources/data.bin") {
        dataPath = path;
        gate = std::make_shared<testing::Gate>(std::chrono::seconds(60));
        server.on(path, [content, g = gate](const testing::HttpRequestRecord&) {
          g->wait();
          testing::HttpReply reply;
          reply.body = content;
          return reply;
        });
      } else {
        testing::HttpReply reply;
        reply.body = content;
        server.reply(path, reply);
      }
    }
    testing::HttpReply latest;
    latest.body = UpdateEnvelope::create(manifest, *signer);
    server.reply("/updates/kivran-mac/latest.json", latest);
    return manifest;
  }

  // Starts the live bundle's program; its lines go to the app log.
  pid_t startApp(std::vector<std::string> flags, std::vector<std::string> extraEnv = {}) {
    platform::SpawnOptions options = platform::SpawnOptions::detached();
    options.executable = live / exe;
    flags.insert(flags.end(), {"--log", appLog.string()});
    options.arguments = flags;
    options.environment = platform::environmentWithout("QUORVELLE_UPDATE_READY");
    for (const std::string& entry : extraEnv) options.environment.push_back(entry);
    pid_t pid = platform::spawnProcess(options);
    apps.push_back(pid);
    return pid;
  }

  std::string appLines() const { return readText(appLog); }
  std::string updateLog() const { return readText(paths.logFile()); }
  bool appSaid(const std::string& text) const { return appLines().find(text) != std::string::npos; }

  std::string liveVersion() const {
    const std::string text = readText(live / "Contents/Info.plist");
    const size_t at = text.find("<string>", text.find("CFBundleShortVersionString"));
    return text.substr(at + 8, text.find("</string>", at) - at - 8);
  }

  bool staged() const { return fs::exists(paths.pendingFile()) && fs::exists(paths.staged("2.0")); }

  // Waits for the app to end; true when it did.
  bool ended(pid_t pid, std::chrono::seconds limit = 60s) {
    return waitFor([&] { return platform::reapIfChild(pid) || !platform::processExists(pid); }, limit);
  }

  // Waits until no helper runs from the work folder.
  bool helperGone() {
    const fs::path helper = paths.helperFolder();
    return waitFor([&] { return processesUnder(helper).empty(); });
  }



  testing::TempDir dir;
  testing::LoopbackServer server;
  std::shared_ptr<UpdateSigner> signer = testing::testSigner();
  fs::path live = dir / "Apps" / "Quorvelle.app";
  UpdatePaths paths{live};
  fs::path appLog = dir / "app.log";
  std::vector<pid_t> apps;
  std::shared_ptr<testing::Gate> gate;  // holds the release's data file until opened
  std::string dataPath;
};

struct Row {
  const char* answer;
  std::vector<std::string> flags;
  Ending ending;
  const char* live;        // the live version at the end
  const char* result;      // the state's lastResult ("" for none)
  bool stagedLeft;         // update-2.0 and pending.json still there
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.answer << " × " << endingName(row.ending); }

const Row rows[] = {
    {"now", {"--update"}, Ending::endsItself, "2.0", "ok", false},
    {"now", {"--update"}, Ending::crashWhileStaging, "1.0", "", false},
    {"now", {"--update"}, Ending::helperKilled, "1.0", "", true},
    {"when I quit", {"--install-on-quit"}, Ending::quit, "2.0", "ok", false},
    {"when I quit", {"--install-on-quit"}, Ending::killed, "1.0", "", true},
    {"when I quit", {"--install-on-quit"}, Ending::crashWhileStaging, "1.0", "", false},
    {"when I quit", {"--install-on-quit"}, Ending::helperKilled, "1.0", "", true},
    {"install on quit by default", {"--auto"}, Ending::quit, "2.0", "ok", false},
    {"install on quit by default", {"--auto"}, Ending::killed, "1.0", "", true},
    {"at the next start", {"--install-at-next-start"}, Ending::quit, "1.0", "", true},
    {"at the next start", {"--install-at-next-start"}, Ending::killed, "1.0", "", true},
    {"declined", {"--decline", "--auto"}, Ending::quit, "1.0", "", true},
    {"declined", {"--decline", "--auto"}, Ending::killed, "1.0", "", true},
    {"skip this version", {"--skip"}, Ending::endsItself, "1.0", "", false},
};

// Each row is a test of its own, so that the rows run side by side; run together they print the
// table.
class UserAnswerTest : public InstallLaterRoadTest, public ::testing::WithParamInterface<Row> {
 protected:
  static void TearDownTestSuite() {
    if (table_.str().empty()) return;
    std::cout << "| answer | how the app ends | live | lastResult | staged left | update.log |\n"
                 "|---|---|---|---|---|---|\n"
              << table_.str();
  }
  static inline std::ostringstream table_;
};

// Declined and skipped never swap, a killed app installs nothing, and an answer is carried out
// only as the app ends the way it was given for.
TEST_P(UserAnswerTest, DecidesWhatIsLive) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "the killed-helper rows need a build with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  const Row& row = GetParam();
  SCOPED_TRACE(std::string(row.answer) + " × " + endingName(row.ending));
  for (pid_t pid : processesUnder(dir.path())) platform::killProcess(pid);
  fs::remove_all(dir / "Apps");
  fs::remove(appLog);
  makeBundle(live, "1.0", std::string(4096, 'a'));
  if (gate) gate->open();
  const bool gated = row.ending == Ending::crashWhileStaging;
  publish("2.0", platform::nowMillis(), gated);
  std::vector<std::string> env;
  if (row.ending == Ending::helperKilled) env.push_back("QUORVELLE_CRASH_AT=checked");

  const pid_t app = startApp(row.flags, env);
  switch (row.ending) {
    case Ending::crashWhileStaging:
      ASSERT_TRUE(waitFor([&] { return server.requests(dataPath) > 0; }));
      platform::killProcess(app);
      ASSERT_TRUE(ended(app));
      gate->open();
      break;
    case Ending::endsItself:
      ASSERT_TRUE(ended(app)) << appLines();
      break;
    case Ending::helperKilled:
      if (row.flags[0] != "--update") {
        ASSERT_TRUE(waitFor([&] { return appSaid("downloaded; ready to install"); })) << appLines();
        platform::stopProcess(app);
      }
      ASSERT_TRUE(ended(app)) << appLines();
      ASSERT_TRUE(waitFor([&] { return updateLog().find("apply 2.0") != std::string::npos; })) << appLines();
      ASSERT_TRUE(helperGone());
      break;
    case Ending::quit:
    case Ending::killed: {
      ASSERT_TRUE(waitFor([&] { return appSaid("downloaded; ready to install"); })) << appLines();
      if (row.ending == Ending::quit) {
        platform::stopProcess(app);
      } else {
        platform::killProcess(app);
      }
      ASSERT_TRUE(ended(app)) << appLines();
      break;
    }
  }
  const bool installs = std::string(row.result) == "ok";
  if (installs) {
    ASSERT_TRUE(waitFor([&] { return updateLog().find("result: ") != std::string::npos; })) << appLines();
  } else {
    // Whatever would start a helper has had its chance.
    std::this_thread::sleep_for(testing::scaled(500ms));
    ASSERT_TRUE(helperGone());
  }
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(liveVersion(), row.live) << updateLog() << appLines();
  EXPECT_EQ(testing::outcomeWord(state), row.result) << updateLog();
  EXPECT_EQ(staged(), row.stagedLeft);
  const bool skips = row.flags[0] == "--skip";
  EXPECT_EQ(state.skipVersions, skips ? std::vector<std::string>{"2.0"} : std::vector<std::string>{});
  if (skips) {
    // Skipped for good: the next run with "when I quit" is offered nothing and installs nothing.
    const size_t before = appLines().size();
    const pid_t again = startApp({"--install-on-quit"});
    ASSERT_TRUE(waitFor([&] { return appLines().find("checking for updates", before) != std::string::npos; }))
        << appLines();
    std::this_thread::sleep_for(testing::scaled(500ms));
    platform::stopProcess(again);
    ASSERT_TRUE(ended(again));
    EXPECT_EQ(appLines().find("2.0 available", before), std::string::npos) << appLines();
    ASSERT_TRUE(helperGone());
  }
  const std::string log = updateLog();
  if (installs) {
    EXPECT_NE(log.find("result: ok"), std::string::npos) << log;
  } else if (row.ending == Ending::helperKilled) {
    EXPECT_EQ(log.find("result: "), std::string::npos) << log;
    EXPECT_EQ(log.find("moved "), std::string::npos) << log;
  } else {
    EXPECT_EQ(log, "") << "no helper ran";
  }
  const std::string lines = appLines();
  if (installs && row.ending == Ending::quit) {
    // The quiet road: 2.0 ran its health check and nothing else; nothing reached the screen.
    EXPECT_NE(lines.find("health check: signalled that it is up; exiting"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("started by an update"), std::string::npos) << lines;
    EXPECT_TRUE(waitFor([&] { return processesUnder(dir.path()).empty(); })) << "nothing of 2.0 stays up";
  }
  if (installs && row.ending == Ending::endsItself) {
    EXPECT_TRUE(waitFor([&] { return appSaid("started by an update; signalled that it is up"); })) << lines;
  }
  const std::string result = state.lastResult ? std::string(outcomeName(*state.lastResult)) : std::string();
  table_ << "| " << row.answer << " | " << endingName(row.ending) << " | " << liveVersion() << " | "
        << (result.empty() ? "none" : result) << " | " << (staged() ? "yes" : "no") << " | "
        << (log.empty() ? "no helper" : log.find("result: ") == std::string::npos ? "apply, no result" : "result: " + result)
        << " |\n";
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* part : {info.param.answer, endingName(info.param.ending)}) {
    bool upper = !name.empty();
    for (const char* c = part; *c; ++c) {
      if (!std::isalnum(static_cast<unsigned char>(*c))) {
        upper = true;
        continue;
      }
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, UserAnswerTest, ::testing::ValuesIn(rows), rowName);

// "At the next start": quitting installs nothing; the next start hands over before anything is
// shown, and the helper starts 2.0 normally.
TEST_F(InstallLaterRoadTest, AtTheNextStartTheHelperInstallsBeforeTheAppShowsAnything) {
  UpdateManifest release = publish("2.0", platform::nowMillis());
  std::string dataFile;
  for (const UpdateFile& file : release.files) {
    if (file.path == "Contents/Resources/data.bin") dataFile = "/updates/kivran-mac/files/" + file.sha256;
  }
  pid_t app = startApp({"--install-at-next-start"});
  ASSERT_TRUE(waitFor([&] { return appSaid("downloaded; ready to install"); })) << appLines();
  platform::stopProcess(app);
  ASSERT_TRUE(ended(app));
  EXPECT_EQ(server.requests(dataFile), 1);
  std::this_thread::sleep_for(testing::scaled(300ms));
  EXPECT_EQ(liveVersion(), "1.0");
  EXPECT_EQ(updateLog(), "");

  app = startApp({});
  ASSERT_TRUE(ended(app)) << appLines();
  EXPECT_TRUE(appSaid("the helper installs the update chosen for this start; closing"));
  ASSERT_TRUE(waitFor([&] { return updateLog().find("result: ") != std::string::npos; })) << appLines();
  EXPECT_NE(updateLog().find("result: ok"), std::string::npos) << updateLog();
  EXPECT_EQ(liveVersion(), "2.0");
  EXPECT_EQ(server.requests(dataFile), 1) << "the staged release survived the restart; nothing was fetched again";
  ASSERT_TRUE(waitFor([&] { return appSaid("started by an update; signalled that it is up"); })) << appLines();
  const std::string lines = appLines();
  // 1.0's second run showed nothing: no outcome, no timer, before it handed over.
  const size_t handOver = lines.find("the helper installs the update chosen for this start");
  const size_t secondStart = lines.rfind("Quorvelle 1.0", handOver);
  ASSERT_NE(secondStart, std::string::npos);
  const std::string beforeHandOver = lines.substr(secondStart, handOver - secondStart);
  EXPECT_EQ(beforeHandOver.find("running; first update check"), std::string::npos) << lines;
  EXPECT_EQ(beforeHandOver.find("last update"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("health check"), std::string::npos) << "a start the user asked for" << lines;
}

// A staged release the checks no longer offer, or cannot confirm, is never installed on quit.
TEST_F(InstallLaterRoadTest, AStagedReleaseNoLongerOfferedIsNeverInstalledOnQuit) {
  struct Case {
    const char* name;
    std::function<void(int64_t issued)> change;
    bool stagedLeft;
  };
  const Case cases[] = {
      {"pulled back (1.0 signed again)", [&](int64_t issued) { publish("1.0", issued + 1000); }, false},
      {"older than the newest seen", [&](int64_t issued) {
         UpdateState state = UpdateState::load(paths.stateFile());
         state.highestIssued[product] = issued + 1000;
         state.save(paths.stateFile());
       }, true},
  };
  makeBundle(dir / "release-1.0" / "Quorvelle.app", "1.0", std::string(4096, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (pid_t pid : processesUnder(dir.path())) platform::killProcess(pid);
    fs::remove_all(dir / "Apps");
    fs::remove(appLog);
    makeBundle(live, "1.0", std::string(4096, 'a'));
    const int64_t issued = platform::nowMillis();
    publish("2.0", issued);
    pid_t app = startApp({"--install-on-quit"});
    ASSERT_TRUE(waitFor([&] { return appSaid("downloaded; ready to install"); })) << appLines();
    platform::killProcess(app);
    ASSERT_TRUE(ended(app));
    c.change(issued);

    app = startApp({"--install-on-quit"});
    ASSERT_TRUE(waitFor([&] { return appSaid("update: removed the staged 2.0") || appSaid("update check: "); }))
        << appLines();
    platform::stopProcess(app);
    ASSERT_TRUE(ended(app));
    std::this_thread::sleep_for(testing::scaled(500ms));
    ASSERT_TRUE(helperGone());
    EXPECT_EQ(liveVersion(), "1.0");
    EXPECT_EQ(updateLog(), "") << "no helper ran";
    EXPECT_EQ(staged(), c.stagedLeft);
  }
}

}  // namespace
}  // namespace quorvelle
