// The helper killed at every crash point of an install, then run again without a fault. After the
// kill the old bundle must be whole at the live path or in its prev- folder, state.json must
// parse, and the second run must end with a clean result. The table printed at the end says where
// each bundle was.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <sstream>

#include "cli/child_process_for_test.h"
#include "cli/script_update_for_test.h"
#include "install/update_args.h"
#include "location/update_paths.h"
#include "location/update_state.h"
#include "platform/crash_point.h"
#include "platform/json.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;

// The crash point's name reaches the helper through the crash-point environment variable; the
// script mode chooses the success road or the roll-back road.
struct CrashCase {
  const char* point;
  ScriptMode newVersion;  // signalsReady reaches the points of a success, exitsAtOnce those of a roll-back
};

// atomic_write_before_rename is listed once per road because both roads write state; the
// instantiation's suffix keeps the two test names distinct.
const CrashCase kCases[] = {
    {"checked", ScriptMode::signalsReady},
    {"live_moved_aside", ScriptMode::signalsReady},
    {"staged_moved_in", ScriptMode::signalsReady},
    {"new_version_started", ScriptMode::signalsReady},
    {"new_version_up", ScriptMode::signalsReady},
    {"atomic_write_before_rename", ScriptMode::signalsReady},
    {"state_saved", ScriptMode::signalsReady},
    {"new_version_stopped", ScriptMode::exitsAtOnce},
    {"new_version_moved_out", ScriptMode::exitsAtOnce},
    {"old_version_moved_back", ScriptMode::exitsAtOnce},
    {"atomic_write_before_rename", ScriptMode::exitsAtOnce},
};

class CrashPointTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  // table_ is static, so rows from every case add up and print once after the suite; a case that
  // stops early writes no row.
  static void TearDownTestSuite() {
    std::cout << "\ncrash point | road | after the kill | second apply\n" << table_.str();
  }
  // Runs even after an ASSERT ends a case, so whatever the scripted bundles started is stopped for
  // each case.
  void TearDown() override { quorvelle::testing::killStarted(marker_); }

  void prepare(ScriptMode newMode) {
    prepareScriptUpdate(paths_, newMode, marker_);
    // Snapshots taken before any apply let whereIs find each bundle by its content, whatever
    // folder it has been moved to.
    oldBundle_ = quorvelle::testing::treeSnapshot(live_);
    newBundle_ = quorvelle::testing::treeSnapshot(paths_.staged("2.0"));
  }

  child::ChildResult apply(const std::vector<std::string>& env) {
    // The killed run and the second run share this command line and differ only in env; the
    // 60-second limit bounds a hung helper.
    return child::runChild({child::updaterExe, "apply", "--live", live_.string(), "--version", "2.0", "--pid", "0",
                            "--args", encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"},
                           std::chrono::seconds(60), env);
  }

  // Where a whole copy of the bundle with this snapshot is: "live", the work folder's entry that
  // holds it ("prev-…", "failed-…", "update-…"), or "nowhere".
  std::string whereIs(const std::string& snapshot) const {
    if (quorvelle::testing::treeSnapshot(live_) == snapshot) return "live";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.workFolder(), ec)) {
      if (quorvelle::testing::treeSnapshot(entry.path() / live_.filename()) == snapshot) {
        std::string name = entry.path().filename().string();
        // Keeps the name through its first hyphen, so "prev-1.0" becomes "prev-…" and rows compare
        // across runs.
        return name.substr(0, name.find('-') + 1) + "…";
      }
    }
    return "nowhere";
  }

  void expectStateParses() const {
    // A missing state file is accepted after the kill; only one that exists must parse.
    if (!fs::exists(paths_.stateFile())) return;
    EXPECT_NO_THROW(platform::parseJsonObject(quorvelle::testing::readFile(paths_.stateFile())));
  }

  std::string lastLogLine() const {
    std::istringstream in(quorvelle::testing::readFile(paths_.logFile()));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // Drops the first 20 characters of the last line, leaving text such as "result: ok"; shorter
    // lines are returned whole.
    return last.size() >= 20 ? last.substr(20) : last;
  }

  static inline std::ostringstream table_;
  TempDir dir_;
  fs::path marker_ = dir_ / "marker.txt";
  fs::path live_ = dir_ / "Apps" / "Quorvelle.app";
  UpdatePaths paths_{live_};
  std::string oldBundle_, newBundle_;
};

TEST_P(CrashPointTest, LeavesTheBundlesWholeAndASecondApplyEndsCleanly) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  const CrashCase& crash = GetParam();
  prepare(crash.newVersion);

  child::ChildResult killed = apply({std::string(platform::kCrashPointVariable) + "=" + crash.point});
  // A SIGKILL shows as 128 plus the signal number, so any other status means the helper ended
  // without reaching the point.
  ASSERT_EQ(killed.status, 128 + SIGKILL) << "the crash point was not reached: " << killed.err;
  const std::string oldAfterKill = whereIs(oldBundle_);
  const std::string newAfterKill = whereIs(newBundle_);
  // The old bundle may be only live or in prev-, never in failed- or update-, and the new one must
  // survive somewhere.
  EXPECT_TRUE(oldAfterKill == "live" || oldAfterKill == "prev-…") << oldAfterKill;
  EXPECT_NE(newAfterKill, "nowhere");
  expectStateParses();
  quorvelle::testing::killStarted(marker_);

  child::ChildResult second = apply({});
  const std::string result = lastLogLine();
  // Any of the three endings is accepted; the checks below only require the exit status, state
  // file and log to agree.
  ASSERT_TRUE(result == "result: ok" || result == "result: failed" || result == "result: rolled_back") << result;
  EXPECT_EQ(second.status, result == "result: ok" ? 0 : 1) << second.err;
  EXPECT_EQ("result: " + UpdateState::load(paths_.stateFile()).lastResult, result);
  const std::string oldAtEnd = whereIs(oldBundle_);
  const std::string newAtEnd = whereIs(newBundle_);
  EXPECT_TRUE(oldAtEnd == "live" || oldAtEnd == "prev-…") << oldAtEnd;
  EXPECT_NE(newAtEnd, "nowhere");
  expectStateParses();

  // substr(8) drops the eight characters of "result: ", leaving e.g. "rolled_back".
  table_ << crash.point << " | " << (crash.newVersion == ScriptMode::signalsReady ? "success" : "roll-back")
         << " | old " << oldAfterKill << ", new " << newAfterKill << " | " << result.substr(8) << ": old "
         << oldAtEnd << ", new " << newAtEnd << "\n";
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashPointTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& param) {
                           // Joins the point and the road, e.g. checked_success, because a point
                           // name alone repeats.
                           return std::string(param.param.point) +
                                  (param.param.newVersion == ScriptMode::signalsReady ? "_success" : "_rollback");
                         });

}  // namespace
}  // namespace quorvelle::cli
