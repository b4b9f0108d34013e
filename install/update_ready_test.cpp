#include "install/update_ready.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/files.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class UpdateReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = dir / ".quorvelle-update" / "Quorvelle";
    fs::create_directories(work);
    ::unsetenv(UpdateReady::variable);
  }
  void TearDown() override { ::unsetenv(UpdateReady::variable); }

  Environment with(const std::string& value) { return {{UpdateReady::variable, value}, {"OTHER", "x"}}; }

  TempDir dir;
  fs::path work;
};

TEST_F(UpdateReadyTest, NoVariableOrEmptyLeavesTheEnvironmentAlone) {
  ::setenv(UpdateReady::variable, "kept", 1);
  EXPECT_FALSE(UpdateReady::signal(Environment{}, true));
  EXPECT_FALSE(UpdateReady::signal(with(""), true));
  ASSERT_NE(::getenv(UpdateReady::variable), nullptr);
  EXPECT_STREQ(::getenv(UpdateReady::variable), "kept");
}

TEST_F(UpdateReadyTest, StartedByUpdateNeedsANonEmptyValue) {
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  ::setenv(UpdateReady::variable, "", 1);
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  ::setenv(UpdateReady::variable, "/x/.quorvelle-update/Q/ready-1", 1);
  EXPECT_TRUE(UpdateReady::startedByUpdate());
}

TEST_F(UpdateReadyTest, WritesTheOwnPidWithoutLineBreak) {
  fs::path file = work / "ready-0b5f";
  ::setenv(UpdateReady::variable, file.c_str(), 1);
  EXPECT_TRUE(UpdateReady::signal());
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
  EXPECT_EQ(::getenv(UpdateReady::variable), nullptr);
}

TEST_F(UpdateReadyTest, OverwritesAnExistingFile) {
  fs::path file = work / "ready-old";
  testing::writeFile(file, "stale content that is longer");
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false));
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
}

TEST_F(UpdateReadyTest, DotSegmentsAreResolvedBeforeTheChecks) {
  std::string value = (dir / ".quorvelle-update" / "Quorvelle" / ".." / "Quorvelle" / "." / "ready-t").string();
  EXPECT_TRUE(UpdateReady::signal(with(value), false));
  EXPECT_TRUE(fs::exists(work / "ready-t"));
}

TEST_F(UpdateReadyTest, RefusedPaths) {
  struct Case {
    std::string value;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ready-abc", "relative"},
      {"Quorvelle/ready-abc", "relative with folder"},
      {(work / "signal-abc").string(), "name does not begin with ready-"},
      {(dir / ".quorvelle-update" / "ready-abc").string(), "directly in .quorvelle-update"},
      {(dir / "other" / "Quorvelle" / "ready-abc").string(), "not below .quorvelle-update"},
      {(dir / ".quorvelle-update" / "Missing" / "ready-abc").string(), "work folder missing"},
      {(work / ".." / "ready-abc").string(), "dot-dot leaves the work folder"},
  };
  for (const Case& c : cases) {
    ::setenv(UpdateReady::variable, c.value.c_str(), 1);
    EXPECT_FALSE(UpdateReady::signal(with(c.value), true)) << c.why;
    EXPECT_EQ(::getenv(UpdateReady::variable), nullptr) << c.why << ": cleared even when refused";
  }
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "Missing")) << "no folder is created";
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "ready-abc"));
}

TEST_F(UpdateReadyTest, ClearFalseKeepsTheVariable) {
  fs::path file = work / "ready-keep";
  ::setenv(UpdateReady::variable, file.c_str(), 1);
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false));
  EXPECT_NE(::getenv(UpdateReady::variable), nullptr);
}

TEST_F(UpdateReadyTest, AFolderInTheWayIsAFailure) {
  fs::path file = work / "ready-dir";
  fs::create_directories(file / "inside");
  EXPECT_FALSE(UpdateReady::signal(with(file.string()), false));
}

}  // namespace
}  // namespace quorvelle
