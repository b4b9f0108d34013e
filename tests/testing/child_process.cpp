/*
 * Starts a program with posix_spawn in a process group of its own, with its standard output and
 * error joined to two close-on-exec pipes. It then polls both pipes until each one closes. A
 * deadline of the timeout times the scale kills the whole group, and the child is then reaped for
 * its status. All output is buffered in memory, and the call blocks the calling thread until both
 * pipes close.
 */
#include "tests/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/unique_fd.h"
#include "tests/testing/time_scale.h"

extern char** environ;

namespace quorvelle::testing {

ChildResult runChild(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                     const std::vector<std::string>& extraEnv, const std::function<void(int pid)>& started) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps other children, started by other threads at the same time, from inheriting
  // these pipe ends. dup2 in the child clears the flag on descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Wrapping the ends at once closes all four if anything below throws.
  platform::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // The child sees this process's environment followed by the extra NAME=value entries.
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  for (const std::string& entry : extraEnv) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  // Its own process group, so that a run killed at its limit takes what it started with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // A group id of 0 makes the child's group id equal its pid, so kill(-pid) reaches everything it
  // started in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  // The parent's copies of the write ends must be closed. Otherwise the reads never see end of
  // file, and the loop never ends.
  outWrite.reset();
  errWrite.reset();
  if (started) started(pid);

  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the group and the child are killed once. Reading goes on until the pipes
    // close, so output written before the kill is kept.
    if (left.count() <= 0 && !killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
    // The wait is capped at 1 s, or at the time left, so the deadline is checked again. When poll
    // fails, the loop retries. An fd of -1 is ignored, which is how a closed stream leaves the
    // poll set.
    if (::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Gives the exit code, or 128 plus the signal number. A run killed at its limit by SIGKILL gives
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quorvelle::testing
