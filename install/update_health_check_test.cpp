/*
 * Tests that health-check mode follows only the environment variable, and that the app runner
 * passes it only to a start made for a health check. Each test keeps the variable in a guard that
 * restores it, because the process environment is shared by every test. The runner test sets the
 * variable in its own process first and starts a script bundle whose starts are read back from a
 * marker file, so the two starts can be compared.
 */
#include "quorvelle/install/update_health_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "install/update_app_runner.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

// Restores the variable as the test found it.
class HealthCheckVariable {
 public:
  HealthCheckVariable() {
    const char* value = ::getenv(UpdateReady::healthCheckVariable);
    if (value) saved_ = value;
  }
  // Overwrites whatever the test left; with nothing saved the variable is removed rather than set
  // empty.
  ~HealthCheckVariable() {
    if (saved_) {
      ::setenv(UpdateReady::healthCheckVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(UpdateReady::healthCheckVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UpdateHealthCheckTest, TheModeIsOnlyAVariableWithAValue) {
  HealthCheckVariable keep;
  ::unsetenv(UpdateReady::healthCheckVariable);
  EXPECT_FALSE(UpdateReady::healthCheck());
  ::setenv(UpdateReady::healthCheckVariable, "", 1);
  EXPECT_FALSE(UpdateReady::healthCheck());
  ::setenv(UpdateReady::healthCheckVariable, "1", 1);
  EXPECT_TRUE(UpdateReady::healthCheck());
  EXPECT_TRUE(UpdateReady::healthCheck()) << "asking does not clear it";
}

// Only a start for a health check carries the variable; one the helper inherited never passes on.
TEST(UpdateHealthCheckTest, TheRunnerSetsTheModeOnlyForAHealthCheck) {
  HealthCheckVariable keep;
  ::setenv(UpdateReady::healthCheckVariable, "1", 1);
  testing::TempDir dir;
  fs::path marker = dir / "marker.txt";
  fs::path app = testing::makeScriptBundle(dir / "Apps", testing::ScriptMode::exitsAtOnce, "2.0", marker);
  fs::path ready = dir / "Apps" / ".quorvelle-update" / "Quorvelle" / "ready-x";
  WorkspaceRunner runner;
  // The plain start is made and awaited on its own first, so the first recorded start is the one
  // made while the test process had the variable set.
  runner.start(app, {}, ready);
  ASSERT_EQ(testing::waitForStarts(marker, 1).size(), 1u);
  runner.startForHealthCheck(app, {"--a"}, ready);
  auto starts = testing::waitForStarts(marker, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[0].healthCheck);
  EXPECT_EQ(starts[0].ready, ready.string());
  EXPECT_TRUE(starts[1].healthCheck);
  EXPECT_EQ(starts[1].ready, ready.string());
  EXPECT_EQ(starts[1].args, "--a");
  for (const auto& start : starts) EXPECT_TRUE(runner.waitExit(start.pid, 30));
}

}  // namespace
}  // namespace quorvelle
