#include "install/update_app_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ScriptMode;
using testing::TempDir;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process id that belongs to nobody right now: a child of ours that has been collected.
pid_t unusedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A plain child of the test (not started by the runner), running until it is killed.
struct Sleeper {
  pid_t pid;
  Sleeper() {
    platform::SpawnOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    pid = platform::spawnProcess(options);
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    platform::waitForChild(pid);
  }
};

class WorkspaceRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::killStarted(marker); }

  fs::path bundle(ScriptMode mode) {
    fs::create_directories(dir / ".quorvelle-update" / "Quorvelle");
    return testing::makeScriptBundle(dir.path(), mode, "2.0", marker);
  }
  fs::path readyFile() const { return dir / ".quorvelle-update" / "Quorvelle" / "ready-token"; }

  TempDir dir;
  fs::path marker = dir / "marker.txt";
  WorkspaceRunner runner;
};

TEST_F(WorkspaceRunnerTest, WaitExitOnAMissingProcessReturnsAtOnce) {
  pid_t pid = unusedPid();
  auto start = Clock::now();
  EXPECT_TRUE(runner.waitExit(pid, 5));
  EXPECT_LT(secondsSince(start), 0.1);
}

TEST_F(WorkspaceRunnerTest, WaitExitWithTimeOutZeroIsOneProbe) {
  Sleeper sleeper;
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitExit(sleeper.pid, 0));
  EXPECT_FALSE(runner.waitExit(sleeper.pid, -1));
  EXPECT_TRUE(runner.waitExit(unusedPid(), 0));
  EXPECT_LT(secondsSince(start), 0.1);
}

TEST_F(WorkspaceRunnerTest, WaitExitOnAForeignUsersProcessKeepsWaiting) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: kill(pid, 0) never fails with EPERM";
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitExit(1, 0.5));  // init exists and belongs to root
  EXPECT_GE(secondsSince(start), 0.5);
}

TEST_F(WorkspaceRunnerTest, WaitExitSeesAStartedChildGoneWithoutAZombie) {
  pid_t pid = runner.start(bundle(ScriptMode::exitsAtOnce), {}, std::nullopt);
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  EXPECT_TRUE(runner.waitExit(pid, 5));
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_FALSE(platform::reapIfChild(pid)) << "already collected";
}

TEST_F(WorkspaceRunnerTest, StartPassesArgumentsAndTheReadyVariable) {
  pid_t pid = runner.start(bundle(ScriptMode::runsForever), {"--open", "a b"}, readyFile());
  auto starts = testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].pid, pid);
  EXPECT_EQ(starts[0].ready, readyFile().string());
  EXPECT_EQ(starts[0].args, "--open a b");
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
}

TEST_F(WorkspaceRunnerTest, StartWithoutReadyFileLeavesTheVariableOut) {
  ::setenv("QUORVELLE_UPDATE_READY", "/inherited/.quorvelle-update/Q/ready-x", 1);
  runner.start(bundle(ScriptMode::exitsAtOnce), {}, std::nullopt);
  ::unsetenv("QUORVELLE_UPDATE_READY");
  auto starts = testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ready, "(unset)");
}

TEST_F(WorkspaceRunnerTest, StartUsesTheInfoListThenTheBundleName) {
  // Info.plist names Quorvelle although the folder is called Renamed.app.
  fs::path renamed = testing::makeScriptBundle(dir.path(), ScriptMode::exitsAtOnce, "2.0", marker, "Renamed.app");
  EXPECT_GT(runner.start(renamed, {}, std::nullopt), 0);
  // Without an information list the program is named after the bundle.
  fs::path named = dir / "Other.app";
  fs::create_directories(named / "Contents" / "MacOS");
  fs::copy_file(renamed / "Contents" / "MacOS" / "Quorvelle", named / "Contents" / "MacOS" / "Other");
  EXPECT_GT(runner.start(named, {}, std::nullopt), 0);
  EXPECT_EQ(testing::waitForStarts(marker, 2).size(), 2u);
  fs::remove(renamed / "Contents" / "Info.plist");
  EXPECT_THROW(runner.start(renamed, {}, std::nullopt), std::system_error) << "no Contents/MacOS/Renamed";
}

TEST_F(WorkspaceRunnerTest, StartFailureIsTheLaunchersErrorAndRecordsNothing) {
  fs::path app = bundle(ScriptMode::exitsAtOnce);
  fs::remove(app / "Contents" / "MacOS" / "Quorvelle");
  try {
    runner.start(app, {}, std::nullopt);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
  testing::writeFile(app / "Contents" / "MacOS" / "Quorvelle", "#!/bin/sh\n", fs::perms(0644));
  try {
    runner.start(app, {}, std::nullopt);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
}

TEST_F(WorkspaceRunnerTest, WaitReadyWithTimeOutZeroIsFalseEvenWithTheFile) {
  Sleeper sleeper;
  testing::writeFile(readyFile(), "1");
  EXPECT_FALSE(runner.waitReady(sleeper.pid, readyFile(), 0));
  EXPECT_FALSE(runner.waitReady(sleeper.pid, readyFile(), -3));
}

TEST_F(WorkspaceRunnerTest, WaitReadySeesTheFileOfAnAppThatSignalled) {
  pid_t pid = runner.start(bundle(ScriptMode::signalsReady), {}, readyFile());
  EXPECT_TRUE(runner.waitReady(pid, readyFile(), 10));
  EXPECT_EQ(testing::readFile(readyFile()), std::to_string(pid));
}

TEST_F(WorkspaceRunnerTest, WaitReadyLooksOnceMoreWhenTheAppWroteAndExited) {
  fs::path app = bundle(ScriptMode::exitsAtOnce);
  testing::writeFile(app / "Contents" / "MacOS" / "Quorvelle",
                     "#!/bin/sh\nprintf '%s' \"$$\" > \"$QUORVELLE_UPDATE_READY\"\n", fs::perms(0755));
  pid_t pid = runner.start(app, {}, readyFile());
  // Let it finish before the first look, so only the look after "gone" can see the file.
  while (::kill(pid, 0) == 0 && !platform::itemExists(readyFile())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(runner.waitReady(pid, readyFile(), 10));
}

TEST_F(WorkspaceRunnerTest, WaitReadyGivesUpAtOnceWhenTheAppExitsWithoutTheFile) {
  pid_t pid = runner.start(bundle(ScriptMode::exitsAtOnce), {}, readyFile());
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitReady(pid, readyFile(), 20));
  EXPECT_LT(secondsSince(start), 2);
}

TEST_F(WorkspaceRunnerTest, WaitReadyTimesOut) {
  pid_t pid = runner.start(bundle(ScriptMode::runsForever), {}, readyFile());
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitReady(pid, readyFile(), 0.6));
  EXPECT_GE(secondsSince(start), 0.6);
  EXPECT_LT(secondsSince(start), 2);
}

TEST_F(WorkspaceRunnerTest, KillLeavesProcessesItDidNotStartAlone) {
  Sleeper sleeper;
  runner.kill(sleeper.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(platform::reapIfChild(sleeper.pid)) << "still running";
  EXPECT_EQ(::kill(sleeper.pid, 0), 0);
}

TEST_F(WorkspaceRunnerTest, KillEndsAStartedAppWithSigterm) {
  pid_t pid = runner.start(bundle(ScriptMode::runsForever), {}, std::nullopt);
  ASSERT_EQ(testing::waitForStarts(marker, 1).size(), 1u);
  auto start = Clock::now();
  runner.kill(pid);
  EXPECT_LT(secondsSince(start), 2);
  EXPECT_TRUE(runner.waitExit(pid, 0));
}

TEST_F(WorkspaceRunnerTest, KillForcesAnAppThatIgnoresSigterm) {
  pid_t pid = runner.start(bundle(ScriptMode::ignoresTerm), {}, std::nullopt);
  ASSERT_EQ(testing::waitForStarts(marker, 1).size(), 1u);
  auto start = Clock::now();
  runner.kill(pid);
  double took = secondsSince(start);
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 12);
  EXPECT_TRUE(runner.waitExit(pid, 2)) << "SIGKILL was sent";
}

}  // namespace
}  // namespace quorvelle
