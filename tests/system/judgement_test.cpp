// A new version that a killed helper left live but never judged is judged when the user starts it:
// the sample app, started by hand, says that it is up (or never does), and a helper it starts gives
// it the verdict the killed helper would have given.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "install/install_journal.h"
#include "install/update_args.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "platform/crash_point.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::readFile;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;
using quorvelle::testing::treeSnapshot;

const std::string kSampleApp = QUORVELLE_SAMPLE_APP_EXE;
const std::string kNeverReadyApp = QUORVELLE_NEVER_READY_APP_EXE;

// A bundle of the sample app `exe` as `version`, with the helper tool inside and a release source
// on a closed loopback port, so that its checks fail at once.
void makeSampleBundle(const fs::path& folder, const std::string& exe, const std::string& version, const fs::path& marker) {
  const fs::path app = quorvelle::testing::makeScriptBundle(folder, ScriptMode::exitsAtOnce, version, marker);
  fs::copy_file(exe, app / "Contents/MacOS/Quorvelle", fs::copy_options::overwrite_existing);
  fs::create_directories(app / "Contents/Helpers");
  fs::copy_file(testing::updaterExe, app / "Contents/Helpers/QuorvelleUpdater");
  UpdateChannel::write(app, "kivran-mac", "http://127.0.0.1:9/updates/");
}

struct JudgementCase {
  const char* name;
  const std::string* newExe;
  const char* result;
  const char* liveVersion;
};

class JudgementTest : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(JudgementTest, AStartByHandOfAnUnjudgedNewVersionIsJudgedByItsReadySignal) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  const JudgementCase& judged = GetParam();
  TempDir dir;
  const fs::path marker = dir / "marker.txt";
  const fs::path live = dir / "Apps" / "Quorvelle.app";
  const UpdatePaths paths(live);
  makeSampleBundle(live.parent_path(), kSampleApp, "1.0", marker);
  const fs::path staged = paths.staged("2.0");
  makeSampleBundle(staged.parent_path(), *judged.newExe, "2.0", marker);
  UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
  quorvelle::testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *quorvelle::testing::testSigner()));
  const std::string oldBundle = treeSnapshot(live);
  const std::string newBundle = treeSnapshot(staged);

  // The helper dies right after the swap: 2.0 is live and nobody heard from it.
  testing::ChildResult killed = testing::runChild(
      {testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0", "--pid", "0", "--args",
       encodeArgs({}), "--move-timeout", "0"},
      std::chrono::seconds(60), {std::string(platform::kCrashPointVariable) + "=swapped"});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(treeSnapshot(live), newBundle);

  // The user starts it by hand: one check, then it quits.
  const fs::path appLog = dir / "app.log";
  testing::runChild(
      {(live / "Contents/MacOS/Quorvelle").string(), "--check", "--log", appLog.string()}, std::chrono::seconds(60));
  const std::string startLog = fs::exists(appLog) ? readFile(appLog) : "";
  // The start records no outcome of its own: it hands the judgement on.
  EXPECT_NE(startLog.find("update: 2.0 is live and not judged yet; it is judged by its ready signal"), std::string::npos)
      << startLog;

  // The helper it started judges it.
  UpdateState state;
  const auto giveUp = std::chrono::steady_clock::now() + quorvelle::testing::scaled(std::chrono::seconds(60));
  while (!(state = UpdateState::load(paths.stateFile())).lastResult && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string helperLog = fs::exists(paths.logFile()) ? readFile(paths.logFile()) : "";
  EXPECT_EQ(testing::outcomeWord(state), judged.result) << startLog << helperLog;
  EXPECT_NE(helperLog.find("judging the start of 2.0 recorded earlier (PID "),
            std::string::npos)
      << helperLog;
  EXPECT_EQ(state.lastVersion, "2.0");
  EXPECT_EQ(treeSnapshot(live), std::string(judged.liveVersion) == "2.0" ? newBundle : oldBundle) << helperLog;
  // The judge removes the journal last; give it the moment it needs after the state's save.
  for (int i = 0; i < quorvelle::testing::scaledTries(200) && fs::exists(paths.journalFile()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(paths.journalFile()));
  if (std::string(judged.result) == "rolled_back") {
    EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
  }
}

const JudgementCase kCases[] = {
    {"SaysItIsUp", &kSampleApp, "ok", "2.0"},
    {"NeverSaysItIsUp", &kNeverReadyApp, "rolled_back", "1.0"},
};

INSTANTIATE_TEST_SUITE_P(NewVersion, JudgementTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<JudgementCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorvelle::cli
