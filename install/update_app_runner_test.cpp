#include "install/update_app_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/unprivileged.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ScriptMode;
using testing::TempDir;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What "at once" and "did not wait the full time" mean on a loaded two-processor machine: far
// more than any call takes when it returns early, far less than the waits it must not make.
constexpr double atOnce = 10;
constexpr double longWait = 120;

// A process id that belongs to nobody right now: a child of ours that has been collected.
pid_t unusedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The running children of `parent`, from /proc.
std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> children;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") children.insert(static_cast<pid_t>(std::stol(name)));
  }
  return children;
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
  EXPECT_TRUE(runner.waitExit(pid, longWait));
  EXPECT_LT(secondsSince(start), atOnce);
}

TEST_F(WorkspaceRunnerTest, WaitExitWithTimeOutZeroIsOneProbe) {
  Sleeper sleeper;
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitExit(sleeper.pid, 0));
  EXPECT_FALSE(runner.waitExit(sleeper.pid, -1));
  EXPECT_TRUE(runner.waitExit(unusedPid(), 0));
  EXPECT_LT(secondsSince(start), atOnce);
}

TEST_F(WorkspaceRunnerTest, WaitExitOnAForeignUsersProcessKeepsWaiting) {
  // kill(pid, 0) fails with EPERM only for a caller without privileges.
  std::optional<std::string> impossible = testing::runUnprivileged([] {
    WorkspaceRunner unprivileged;
    auto start = Clock::now();
    EXPECT_FALSE(unprivileged.waitExit(1, 0.5));  // init exists and belongs to root
    EXPECT_GE(secondsSince(start), 0.5);
  });
  if (impossible) GTEST_SKIP() << *impossible;
}

TEST_F(WorkspaceRunnerTest, WaitExitSeesAStartedChildGoneWithoutAZombie) {
  pid_t pid = runner.start(bundle(ScriptMode::exitsAtOnce), {}, std::nullopt);
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  EXPECT_TRUE(runner.waitExit(pid, longWait));
  EXPECT_LT(secondsSince(start), atOnce);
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

// Starts the bundle until the system hands out `pid` again; nothing when it would not.
std::optional<pid_t> startWithId(WorkspaceRunner& runner, const fs::path& app, pid_t pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The next id given out in this namespace follows the one written here, unless another
    // process takes it first; then the start is undone and tried again. The start may take an id
    // for a thread of its own before the child's, hence every other try leaves one id more.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1 - attempt % 2 << std::flush;
    if (!last) return std::nullopt;
    last.close();
    pid_t got = runner.start(app, {}, std::nullopt);
    if (got == pid) return got;
    ::kill(got, SIGKILL);
    runner.waitExit(got, 10);
  }
  return std::nullopt;
}

TEST_F(WorkspaceRunnerTest, AnIdStartedAgainAfterItWasCollectedIsWatchedAndKilled) {
  pid_t first = runner.start(bundle(ScriptMode::exitsAtOnce), {}, std::nullopt);
  ASSERT_TRUE(runner.waitExit(first, 10));
  ASSERT_FALSE(platform::reapIfChild(first)) << "collected by the runner";

  fs::path forever = testing::makeScriptBundle(dir.path(), ScriptMode::runsForever, "2.0", marker, "Forever.app");
  std::optional<pid_t> again = startWithId(runner, forever, first);
  if (!again) GTEST_SKIP() << "cannot have process id " << first << " given out again (needs root)";

  EXPECT_FALSE(runner.waitExit(first, 0)) << "the new process with the old id runs";
  runner.kill(first);
  EXPECT_TRUE(runner.waitExit(first, 5));
  EXPECT_NE(::kill(first, 0), 0) << "SIGTERM was sent, and the process collected";
}

TEST_F(WorkspaceRunnerTest, StartGivesUpOnALaunchThatHangsAndKillsItWhenItCompletes) {
  fs::path app = bundle(ScriptMode::runsForever);
  fs::path info = app / "Contents" / "Info.plist";
  fs::remove(info);
  ASSERT_EQ(::mkfifo(info.c_str(), 0644), 0);
  // Reading the information list waits for a writer that never comes.
  runner.launchTimeout = 0.5;
  std::promise<void> returned;
  // A start that waits for ever is released by a writer, so the test fails instead of hanging.
  std::thread watchdog([&info, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout)
      platform::UniqueFd(::open(info.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  });
  auto start = Clock::now();
  try {
    runner.start(app, {}, std::nullopt);
    ADD_FAILURE() << "started";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "start_timeout");
    EXPECT_EQ(error.detail(), app.string());
  }
  EXPECT_GE(secondsSince(start), 0.5);
  returned.set_value();
  watchdog.join();

  // Once the launch goes on (a writer comes and goes: an empty list, the program by the bundle's
  // name), the process it makes must not stay.
  std::set<pid_t> before = childrenOf(::getpid());
  int inotify = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  platform::UniqueFd watch(inotify);
  ASSERT_GE(::inotify_add_watch(watch.get(), (app / "Contents" / "MacOS" / "Quorvelle").c_str(), IN_OPEN), 0);
  platform::UniqueFd writer;
  for (int i = 0; i < 3000 && !writer.valid(); ++i) {
    writer.reset(::open(info.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writer.valid()) << "the launch never opened the list";
  writer.reset();
  // The exec opens the program; from then on the process exists until it is killed.
  pollfd ready{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the launch never went on";
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    std::set<pid_t> now = childrenOf(::getpid());
    gone = std::includes(before.begin(), before.end(), now.begin(), now.end());
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the late launch is still running";

  // The runner itself is not held up by the launch it gave up on.
  fs::remove(info);
  runner.launchTimeout = 60;
  EXPECT_GT(runner.start(testing::makeScriptBundle(dir.path(), ScriptMode::exitsAtOnce, "2.0", marker, "Next.app"), {},
                         std::nullopt),
            0);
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
  EXPECT_FALSE(runner.waitReady(pid, readyFile(), longWait));
  EXPECT_LT(secondsSince(start), atOnce);
}

TEST_F(WorkspaceRunnerTest, WaitReadyTimesOut) {
  pid_t pid = runner.start(bundle(ScriptMode::runsForever), {}, readyFile());
  auto start = Clock::now();
  EXPECT_FALSE(runner.waitReady(pid, readyFile(), 0.6));
  EXPECT_GE(secondsSince(start), 0.6);
  EXPECT_LT(secondsSince(start), atOnce) << "it ended soon after its time-out";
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
  EXPECT_LT(secondsSince(start), 8) << "it did not wait the 10 s before SIGKILL";
  EXPECT_TRUE(runner.waitExit(pid, 0));
}

TEST_F(WorkspaceRunnerTest, AdoptTakesOnlyTheProcessThatStartedAtTheRecordedTime) {
  platform::SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  platform::ChildProcess sleeper(platform::spawnProcess(options));
  const uint64_t startedAt = platform::processStartTime(sleeper.pid()).value_or(0);
  ASSERT_NE(startedAt, 0u);
  EXPECT_FALSE(runner.adopt(sleeper.pid(), startedAt + 1)) << "its id names another process";
  EXPECT_FALSE(runner.adopt(unusedPid(), 0));
  EXPECT_FALSE(runner.adopt(0, 0));
  ASSERT_TRUE(runner.adopt(sleeper.pid(), startedAt));
  EXPECT_TRUE(runner.adopt(sleeper.pid(), startedAt)) << "adopting it again asks whether it runs";
  EXPECT_FALSE(runner.waitExit(sleeper.pid(), 0));
  auto start = Clock::now();
  runner.kill(sleeper.pid());
  EXPECT_LT(secondsSince(start), 8) << "SIGTERM was enough";
  EXPECT_TRUE(runner.waitExit(sleeper.pid(), 0));
  const pid_t pid = sleeper.pid();
  const int status = sleeper.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(runner.adopt(pid, startedAt)) << "it has ended";
}

// Runs `body` as the first process of a PID namespace of its own (with user and mount namespaces
// and a /proc of its own), where ids are given out from 2 and ns_last_pid may pick the next one.
// Returns the body's exit code; nothing when this system gives no such namespaces.
constexpr int noNamespace = 77;

std::optional<int> inOwnPidNamespace(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t outer = ::fork();
  if (outer < 0) throw std::system_error(errno, std::generic_category(), "cannot fork");
  if (outer == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(noNamespace);
    const pid_t first = ::fork();
    if (first < 0) ::_exit(noNamespace);
    if (first == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(noNamespace);
      }
      int code = 1;
      try {
        code = body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "threw: %s\n", error.what());
      }
      std::fflush(stderr);
      ::_exit(code);
    }
    const int status = platform::waitForChild(first);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  const int status = platform::waitForChild(outer);
  if (WIFEXITED(status) && WEXITSTATUS(status) == noNamespace) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST_F(WorkspaceRunnerTest, AnAdoptedProcessIsNeverConfusedWithALaterOneGivenItsId) {
  // The judged process ends and its parent collects it; a stranger gets its id. The runner that
  // adopted it sees it gone and signals nobody.
  std::optional<int> code = inOwnPidNamespace([] {
    WorkspaceRunner adopter;
    platform::SpawnOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    const pid_t judged = platform::spawnProcess(options);
    const std::optional<uint64_t> startedAt = platform::processStartTime(judged);
    if (!startedAt || !adopter.adopt(judged, *startedAt)) {
      std::fprintf(stderr, "could not adopt %d\n", static_cast<int>(judged));
      return 1;
    }
    ::kill(judged, SIGKILL);
    platform::waitForChild(judged);
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << judged - 1 << std::flush;
      if (!last) return noNamespace;
    }
    const pid_t stranger = ::fork();
    if (stranger == 0) {
      for (;;) ::pause();
    }
    if (stranger != judged) {
      ::kill(stranger, SIGKILL);
      platform::waitForChild(stranger);
      return noNamespace;
    }
    int failed = 0;
    if (!adopter.waitExit(judged, 0)) {
      std::fprintf(stderr, "the stranger with the adopted id was taken for the adopted process\n");
      failed = 1;
    }
    adopter.kill(judged);
    if (::waitpid(stranger, nullptr, WNOHANG) != 0) {
      std::fprintf(stderr, "the stranger with the adopted id was signalled\n");
      failed = 1;
    }
    ::kill(stranger, SIGKILL);
    platform::waitForChild(stranger);
    return failed;
  });
  if (!code) GTEST_SKIP() << "no PID namespace of its own here";
  EXPECT_EQ(*code, 0) << "see the lines above";
}

}  // namespace
}  // namespace quorvelle
