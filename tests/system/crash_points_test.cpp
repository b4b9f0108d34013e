// The helper killed at every crash point of an install. After the kill a whole bundle must be at
// the live path (on a file system that exchanges two items in one step) and neither bundle may be
// lost; then either the next helper run or the app's next start takes the install up, and the
// state and the bundles must agree with the outcome. The table printed at the end says where each
// bundle was.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <sstream>

#include "tests/system/install_road_steps.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/script_update.h"
#include "install/interrupted_install.h"
#include "install/update_args.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;

struct Where {
  const char* result;  // the recorded result word, "" for none
  const char* oldBundle;
  const char* newBundle;
};

// What the next helper run, or instead the app's next start, makes of a kill at a step.
struct Outcome {
  Where afterHelper;
  Where afterAppStart;
};

constexpr Where installed{"ok", "prev-", "live"};
constexpr Where rolledBack{"rolled_back", "live", "failed-"};
constexpr Where untouched{"", "live", "update-"};
constexpr Where interrupted{"failed", "live", "update-"};

// By step name (install_road_steps.h), for every step of the road.
const std::map<std::string, Outcome> kOutcomes = {
    {"checked_success", {installed, untouched}},
    {"atomic_write_before_rename_1_success", {installed, untouched}},
    {"journal_written_success", {installed, interrupted}},
    {"swapped_success", {installed, installed}},
    {"staged_moved_in_success", {installed, installed}},
    {"atomic_write_before_rename_2_success", {installed, installed}},
    {"atomic_write_before_rename_3_success", {installed, installed}},
    {"new_version_started_success", {installed, installed}},
    {"new_version_up_success", {installed, installed}},
    {"atomic_write_before_rename_4_success", {installed, installed}},
    {"state_saved_success", {installed, installed}},
    {"live_moved_aside_success_two_moves", {installed, interrupted}},
    {"staged_moved_in_success_two_moves", {installed, installed}},
    {"new_version_stopped_rollback", {rolledBack, {"failed", "prev-", "live"}}},
    // The decision to go back never reached the disk: the next run judges the start it finds
    // recorded (the process is gone without a word); the app that starts instead is the new
    // version, which says that it is up.
    {"atomic_write_before_rename_4_rollback", {rolledBack, installed}},
    {"old_version_swapped_back_rollback", {rolledBack, rolledBack}},
    {"old_version_moved_back_rollback", {rolledBack, rolledBack}},
    {"atomic_write_before_rename_5_rollback", {rolledBack, rolledBack}},
    {"new_version_moved_out_rollback_two_moves", {rolledBack, rolledBack}},
    {"old_version_moved_back_rollback_two_moves", {rolledBack, rolledBack}},
};

class CrashPointTest : public ::testing::TestWithParam<RoadStep> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "\ncrash point | road | after the kill | after a second apply | after the app's start instead\n"
              << table_.str();
  }
  void TearDown() override { quorvelle::testing::killStarted(marker_); }

  testing::ChildResult apply(const std::vector<std::string>& env) {
    std::vector<std::string> all = env;
    if (!GetParam().exchange) all.push_back(std::string(platform::kNoExchangeVariable) + "=1");
    return testing::runChild({testing::updaterExe, "apply", "--live", live_.string(), "--version", "2.0", "--pid", "0",
                            "--args", encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"},
                           std::chrono::seconds(60), all);
  }

  std::string whereIs(const std::string& snapshot) const { return cli::whereIs(live_, paths_.workFolder(), snapshot); }

  // Kills the helper at the case's point and checks what the kill left.
  std::string killAtThePoint() {
    const RoadStep& crash = GetParam();
    prepareScriptUpdate(paths_, crash.newVersion, marker_);
    oldBundle_ = quorvelle::testing::treeSnapshot(live_);
    newBundle_ = quorvelle::testing::treeSnapshot(paths_.staged("2.0"));
    testing::ChildResult killed = apply({std::string(platform::kCrashPointVariable) + "=" + crash.point});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << "the crash point was not reached: " << killed.err;
    const std::string oldAt = whereIs(oldBundle_);
    const std::string newAt = whereIs(newBundle_);
    EXPECT_NE(oldAt, "nowhere");
    EXPECT_NE(newAt, "nowhere");
    if (crash.exchange) {
      EXPECT_TRUE(oldAt == "live" || newAt == "live") << "the live path is empty";
    }
    expectStateParses();
    // A new version the helper started lives on after the helper's death, as it would for a user.
    return "old " + oldAt + ", new " + newAt;
  }

  // The recorded result and the bundles' places agree with `expected`; the journal is gone.
  std::string expectAtEnd(const Where& expected) {
    const UpdateState state = UpdateState::load(paths_.stateFile());
    const std::string oldAt = whereIs(oldBundle_);
    const std::string newAt = whereIs(newBundle_);
    EXPECT_EQ(testing::outcomeWord(state), expected.result) << state.lastDetail;
    EXPECT_EQ(oldAt, expected.oldBundle);
    EXPECT_EQ(newAt, expected.newBundle);
    EXPECT_FALSE(platform::itemExists(paths_.journalFile()));
    if (state.lastResult == UpdateOutcome::ok) {
      EXPECT_EQ(state.madePrevious.size(), 1u);
      EXPECT_FALSE(platform::itemExists(paths_.pendingFile()));
    }
    if (state.lastResult == UpdateOutcome::rolledBack) {
      EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
    }
    expectStateParses();
    return (state.lastResult ? std::string(outcomeName(*state.lastResult)) : "nothing") + ": old " + oldAt + ", new " + newAt;
  }

  void expectStateParses() const {
    if (!fs::exists(paths_.stateFile())) return;
    EXPECT_NO_THROW(base::parseJsonObject(quorvelle::testing::readFile(paths_.stateFile())));
  }

  std::string lastLogLine() const {
    std::istringstream in(quorvelle::testing::readFile(paths_.logFile()));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.size() >= 20 ? last.substr(20) : last;
  }

  size_t startsOf(const std::string& version) const {
    size_t count = 0;
    for (const auto& start : quorvelle::testing::scriptStarts(marker_)) count += start.version == version ? 1 : 0;
    return count;
  }

  // "" when nothing is live (the app that starts then is a copy of the old one, say).
  std::string liveVersion() const {
    if (!fs::exists(live_ / "Contents/Info.plist")) return "";
    std::string plist = quorvelle::testing::readFile(live_ / "Contents/Info.plist");
    size_t key = plist.find("CFBundleShortVersionString");
    size_t open = plist.find("<string>", key);
    size_t close = plist.find("</string>", open);
    if (key == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
    return plist.substr(open + 8, close - open - 8);
  }

  static inline std::ostringstream table_;
  TempDir dir_;
  fs::path marker_ = dir_ / "marker.txt";
  fs::path live_ = dir_ / "Apps" / "Quorvelle.app";
  UpdatePaths paths_{live_};
  std::string oldBundle_, newBundle_;
};

TEST_P(CrashPointTest, EveryKillIsTakenUpByTheNextRunAndByTheAppsNextStart) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  const RoadStep& crash = GetParam();
  const auto outcome = kOutcomes.find(stepName(crash));
  ASSERT_NE(outcome, kOutcomes.end()) << "no outcome is given for " << stepName(crash);
  const Outcome& expected = outcome->second;

  const std::string afterKill = killAtThePoint();
  testing::ChildResult second = apply({});
  const std::string result = lastLogLine();
  EXPECT_EQ(result, std::string("result: ") + expected.afterHelper.result);
  EXPECT_EQ(second.status, result == "result: ok" ? 0 : 1) << second.err;
  const std::string afterHelper = expectAtEnd(expected.afterHelper);
  EXPECT_LE(startsOf("2.0"), 1u) << "the new version was started again";
  quorvelle::testing::killStarted(marker_);

  // The same kill again on a fresh scene, this time followed by the app's start.
  fs::remove_all(live_.parent_path());
  fs::remove(marker_);
  killAtThePoint();
  std::vector<std::string> lines;
  // The app's start never starts a program. When it is the new version and nobody judged it yet,
  // it says that it is up, as the app does, and a helper judges it.
  const std::string running = liveVersion();
  auto judgement = recoverAtStart(paths_, running, [&](const std::string& line) { lines.push_back(line); });
  if (judgement) {
    EXPECT_EQ(running, "2.0");
    EXPECT_EQ(judgement->version, "2.0");
    EXPECT_TRUE(UpdateReady::signal({{UpdateReady::variable, judgement->readyFile.string()}}, false,
                                    quorvelle::testing::makeHelperOnlyBundle(dir_ / "self")));
    testing::ChildResult judged = apply({});
    EXPECT_EQ(judged.status, 0) << judged.err;
  }
  const std::string afterAppStart = expectAtEnd(expected.afterAppStart);
  EXPECT_LE(startsOf("2.0"), 1u) << "the new version was started again";

  table_ << crash.point << " | " << (crash.newVersion == up ? "success" : "roll-back")
         << (crash.exchange ? "" : ", two moves") << " | " << afterKill << " | " << afterHelper << " | "
         << afterAppStart << "\n";
}

// The helper is killed after 2.0 said that it is up; 2.0 runs and stages 3.0 before anything
// took the install up. The hand-over for 3.0 settles 2.0's install first, then installs 3.0.
TEST(InterruptedInstallTest, TheNextHandOverSettlesTheOldInstallThenInstallsTheVersionAskedFor) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  TempDir dir;
  const fs::path marker = dir / "marker.txt";
  const fs::path live = dir / "Apps" / "Quorvelle.app";
  const UpdatePaths paths(live);
  auto apply = [&](const std::string& version, const std::vector<std::string>& env) {
    return testing::runChild({testing::updaterExe, "apply", "--live", live.string(), "--version", version, "--pid", "0",
                              "--args", encodeArgs({}), "--ready-timeout", "10", "--move-timeout", "0"},
                             std::chrono::seconds(60), env);
  };
  prepareScriptUpdate(paths, ScriptMode::signalsReady, marker);
  testing::ChildResult killed = apply("2.0", {std::string(platform::kCrashPointVariable) + "=new_version_up"});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  ASSERT_TRUE(fs::exists(paths.journalFile()));

  const fs::path staged = paths.staged("3.0");
  quorvelle::testing::makeScriptBundle(staged.parent_path(), ScriptMode::signalsReady, "3.0", marker);
  UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "3.0", "Contents/MacOS/Quorvelle");
  quorvelle::testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *quorvelle::testing::testSigner()));
  const std::string newest = quorvelle::testing::treeSnapshot(staged);

  testing::ChildResult handOver = apply("3.0", {});
  EXPECT_EQ(handOver.status, 0) << handOver.err;
  const std::string log = quorvelle::testing::readFile(paths.logFile());
  EXPECT_NE(log.find("taking up the interrupted install of 2.0"), std::string::npos) << log;
  EXPECT_NE(log.find("2.0 is up"), std::string::npos) << log;
  EXPECT_NE(log.find("going on with the install of 3.0"), std::string::npos) << log;
  EXPECT_EQ(quorvelle::testing::treeSnapshot(live), newest) << log;
  const UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok);
  EXPECT_EQ(state.lastVersion, "3.0");
  EXPECT_EQ(state.madePrevious.size(), 2u) << "both old bundles are kept as previous ones";
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
  EXPECT_FALSE(fs::exists(paths.journalFile()));
  size_t starts30 = 0, starts20 = 0;
  for (const auto& start : quorvelle::testing::scriptStarts(marker)) {
    starts30 += start.version == "3.0";
    starts20 += start.version == "2.0";
  }
  EXPECT_EQ(starts20, 1u);
  EXPECT_EQ(starts30, 1u);
  quorvelle::testing::killStarted(marker);
}

// A quiet install (the app quit) is killed once its health-check start is journalled. The next
// quiet run judges that recorded start as the killed one would have, starts the version no second
// time, and puts nothing in front of the user: not the new version, not the old one.
TEST(InterruptedInstallTest, AQuietInstallsHealthCheckStartIsJudgedByTheNextRun) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  struct Row {
    const char* name;
    ScriptMode mode;
    const char* result;
    const char* live;
  };
  const Row rows[] = {
      {"honours the mode", ScriptMode::healthChecks, "ok", "2.0"},
      {"crashes at start", ScriptMode::exitsAtOnce, "rolled_back", "1.0"},
      {"ignores the mode and never signals", ScriptMode::runsForever, "rolled_back", "1.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path marker = dir / "marker.txt";
    const fs::path live = dir / "Apps" / "Quorvelle.app";
    const UpdatePaths paths(live);
    auto apply = [&](const std::vector<std::string>& env) {
      return testing::runChild({testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0", "--pid", "0",
                                "--args", encodeArgs({}), "--ready-timeout", "3", "--move-timeout", "0", "--quiet"},
                               std::chrono::seconds(60), env);
    };
    prepareScriptUpdate(paths, row.mode, marker);
    testing::ChildResult killed = apply({std::string(platform::kCrashPointVariable) + "=new_version_started"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(fs::exists(paths.journalFile()));

    testing::ChildResult judged = apply({});
    EXPECT_EQ(judged.status, std::string(row.result) == "ok" ? 0 : 1) << judged.err;
    const std::string log = quorvelle::testing::readFile(paths.logFile());
    EXPECT_NE(log.find("judging the start of 2.0 recorded earlier"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("result: ") + row.result), std::string::npos) << log;
    const UpdateState state = UpdateState::load(paths.stateFile());
    EXPECT_EQ(testing::outcomeWord(state), row.result);
    EXPECT_EQ(state.lastVersion, "2.0");
    EXPECT_FALSE(fs::exists(paths.journalFile()));
    const std::string plist = quorvelle::testing::readFile(live / "Contents/Info.plist");
    EXPECT_NE(plist.find(std::string("<string>") + row.live + "</string>"), std::string::npos) << plist;
    const auto starts = quorvelle::testing::scriptStarts(marker);
    ASSERT_EQ(starts.size(), 1u) << "only the health check ran, once";
    EXPECT_EQ(starts[0].version, "2.0");
    EXPECT_TRUE(starts[0].healthCheck);
    quorvelle::testing::killStarted(marker);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashPointTest, ::testing::ValuesIn(kRoadSteps),
                         [](const ::testing::TestParamInfo<RoadStep>& param) { return stepName(param.param); });

}  // namespace
}  // namespace quorvelle::cli
