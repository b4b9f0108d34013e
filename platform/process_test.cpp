/*
 * Tests spawnProcess and the wait, collect and handle calls against real children such as /bin/sh
 * and /bin/sleep. The tests cover an exact environment, working folder and output pipe; start
 * failures that carry the system's description; signal dispositions reset in the child; reaping
 * that never blocks; and a pidfd handle that stops reaching its process once it is collected.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "tests/testing/temp_dir.h"

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;

// -1 for a child ended by a signal, so it never equals an exit code.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(ProcessTest, ExactEnvironmentWorkingFolderAndOutput) {
  testing::TempDir dir;
  Pipe pipe = Pipe::create();
  SpawnOptions options;
  options.executable = "/bin/sh";
  // With -c, "sh" becomes $0 and "one arg" $1, one argument; HOME is not in the given environment,
  // so it prints "unset".
  options.arguments = {"-c", "printf '%s|%s|%s|%s' \"$(pwd)\" \"$ONLY\" \"${HOME-unset}\" \"$1\"", "sh", "one arg"};
  options.environment = {"ONLY=this"};
  options.workingDirectory = dir.path();
  options.output = ChildStream::to(pipe.writeEnd.get());
  ChildProcess child(spawnProcess(options));
  // The parent's copy of the write end must close, or read would never see end of file.
  pipe.writeEnd.reset();
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(exitCode(child.wait()), 0);
  EXPECT_EQ(out, dir.path().string() + "|this|unset|one arg");
}

TEST(ProcessTest, StartFailuresCarryTheSystemsDescription) {
  SpawnOptions options;
  options.executable = "/nonexistent/program";
  try {
    spawnProcess(options);
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(std::string(error.what()), "cannot start /nonexistent/program: No such file or directory");
  }
  options.executable = "/bin/true";
  options.workingDirectory = "/nonexistent/folder";
  EXPECT_THROW(spawnProcess(options), std::system_error);
}

TEST(ProcessTest, IgnoredSignalsAreNotPassedOn) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  options.newSession = true;
  pid_t pid = spawnProcess(options);
  ::sigaction(SIGTERM, &previous, nullptr);
  // newSession makes the child a session leader, whose session id equals its pid.
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGTERM);
  int status = waitForChild(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(ProcessTest, ReapIfChildNeverBlocks) {
  SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  pid_t pid = spawnProcess(options);
  EXPECT_FALSE(reapIfChild(pid));
  ::kill(pid, SIGKILL);
  bool reaped = false;
  // Up to 200 tries 10 ms apart, about two seconds, for the killed child to become collectable.
  for (int i = 0; i < 200 && !reaped; ++i) {
    reaped = reapIfChild(pid);
    if (!reaped) ::usleep(10000);
  }
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(reapIfChild(pid)) << "collected once";
  EXPECT_FALSE(reapIfChild(1)) << "not a child";
}

TEST(ProcessTest, AHandleSignalsItsProcessAndNothingOnceItIsCollected) {
  SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  const pid_t pid = spawnProcess(options);
  std::optional<ProcessHandle> handle = ProcessHandle::open(pid);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid(), pid);
  EXPECT_TRUE(handle->running());
  EXPECT_TRUE(handle->stop());
  const int status = waitForChild(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the signal went through the handle";
  EXPECT_FALSE(handle->running());
  EXPECT_FALSE(handle->stop()) << "gone: its id names nobody it could reach";
  EXPECT_FALSE(handle->kill());

  // A child that exits and is collected at once, so open meets a gone id.
  pid_t collected = ::fork();
  if (collected == 0) ::_exit(0);
  waitForChild(collected);
  EXPECT_FALSE(ProcessHandle::open(collected));
  EXPECT_FALSE(ProcessHandle::open(0));
  EXPECT_FALSE(ProcessHandle::open(-1));
}

}  // namespace
}  // namespace quorvelle::platform
