/*
 * Starts child processes with posix_spawn and provides the process calls the platform layer needs:
 * probing, signalling, waiting and collecting. spawnProcess turns SpawnOptions into file actions
 * for the three standard streams, the closing of every higher descriptor and an optional working
 * folder, plus attributes for an empty signal mask, default handlers and an optional new session.
 * ProcessHandle signals through a Linux pidfd opened on one process, while reapIfChild and
 * waitForChild collect children by id.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvelle::platform {

Pipe Pipe::create() {
  int fds[2];
  // Both ends are close-on-exec, so neither leaks into a spawned child; a child gets one only
  // through connect's dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  Pipe pipe;
  pipe.readEnd.reset(fds[0]);
  pipe.writeEnd.reset(fds[1]);
  return pipe;
}

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

void check(int err, const char* what) {
  if (err != 0) throw std::system_error(err, std::generic_category(), what);
}

void connect(FileActions& actions, const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::inherit:
      break;
    case ChildStream::Kind::nullDevice:
      check(posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_RDWR, 0), "cannot prepare a child");
      break;
    case ChildStream::Kind::descriptor:
      // A dup2 onto the same number clears close-on-exec, so this also works for fd == target.
      check(posix_spawn_file_actions_adddup2(&actions.value, stream.fd, target), "cannot prepare a child");
      break;
  }
}

}  // namespace

pid_t spawnProcess(const SpawnOptions& options) {
  FileActions actions;
  connect(actions, options.input, STDIN_FILENO);
  connect(actions, options.output, STDOUT_FILENO);
  connect(actions, options.error, STDERR_FILENO);
  // Descriptors opened without close-on-exec by any thread (or by a library) must not leak.
  check(posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1), "cannot prepare a child");
  if (options.workingDirectory) {
    check(posix_spawn_file_actions_addchdir_np(&actions.value, options.workingDirectory->c_str()), "cannot prepare a child");
  }

  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(&attributes.value, flags), "cannot prepare a child");
  // An empty mask: the child starts with no blocked signals, whatever this thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigmask(&attributes.value, &none), "cannot prepare a child");
  // Ignored signals stay ignored across exec; the child must start with the defaults.
  sigset_t all;
  sigfillset(&all);
  check(posix_spawnattr_setsigdefault(&attributes.value, &all), "cannot prepare a child");

  std::string program = options.executable.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn takes non-const char pointers, so the strings are copied into locals that outlive
  // the call; argv[0] is the program path.
  std::vector<std::string> arguments = options.arguments;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envp;
  // Only the listed entries form the child's environment; an empty list gives it none.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH; failures of the file actions, such as a missing working
  // folder, are returned here too.
  int err = posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start " + program);
  return pid;
}

void idleForever() {
  for (;;) ::pause();
}

pid_t currentProcessId() { return ::getpid(); }

// Signal 0 only probes; EPERM means the process exists but this one may not signal it.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void stopProcess(pid_t pid) { ::kill(pid, SIGTERM); }

void killProcess(pid_t pid) { ::kill(pid, SIGKILL); }

// Debian 12's glibc has no wrappers for the pidfd calls; the system calls exist from Linux 5.3. The
// descriptor is close-on-exec.
std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    // ESRCH means no such process, including one already collected; any other failure throws.
    if (errno == ESRCH) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open a handle on process " + std::to_string(pid));
  }
  return ProcessHandle(pid, UniqueFd(static_cast<int>(fd)));
}

bool ProcessHandle::running() const {
  // The handle becomes readable once the process has ended.
  pollfd entry{fd_.get(), POLLIN, 0};
  int ready;
  do {
    // A zero timeout polls without waiting: 0 while the process runs, 1 once it has ended; a
    // failure other than EINTR also reads as not running.
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

bool ProcessHandle::send(int signal) {
  // False only on ESRCH, when the process has ended; any other failure, such as EPERM, still
  // returns true.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) == 0) return true;
  return errno != ESRCH;
}

bool ProcessHandle::stop() { return send(SIGTERM); }

bool ProcessHandle::kill() { return send(SIGKILL); }

bool reapIfChild(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    // WNOHANG gives 0 while the child runs and -1 when pid is not a child or was already
    // collected, so true means collected by this call.
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got == pid;
}

int waitForChild(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // The raw wait status, to be read with the W* macros or exitedCleanly; -1 on failure.
  return got == pid ? status : -1;
}

bool exitedCleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace quorvelle::platform
