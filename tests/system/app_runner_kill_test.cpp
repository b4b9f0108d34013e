// The app runner's last resort, which takes its full ten seconds: an app that ignores SIGTERM is
// killed with SIGKILL once the grace time is over, and not long after.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "install/update_app_runner.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ScriptMode;

class WorkspaceRunnerKillTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::killStarted(marker); }

  testing::TempDir dir;
  fs::path marker = dir / "marker.txt";
  WorkspaceRunner runner;
};

TEST_F(WorkspaceRunnerKillTest, KillForcesAnAppThatIgnoresSigterm) {
  pid_t pid = runner.start(testing::makeScriptBundle(dir.path(), ScriptMode::ignoresTerm, "2.0", marker), {}, std::nullopt);
  ASSERT_EQ(testing::waitForStarts(marker, 1).size(), 1u);
  auto start = Clock::now();
  runner.kill(pid);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 60) << "SIGKILL follows the grace time";
  EXPECT_TRUE(runner.waitExit(pid, 30)) << "SIGKILL was sent";
}

}  // namespace
}  // namespace quorvelle
