// Child processes of this platform: spawning with an exact argument list, environment and
// standard streams, reaping, and handles that signal one process whatever becomes of its id. A child never inherits a descriptor it was not given: every
// descriptor above standard error is closed in the child, whatever its close-on-exec flag.
// Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvelle::platform {

// Both ends of a pipe, close-on-exec. Throws std::system_error.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;

  static Pipe create();
};

// What a child's standard stream is connected to.
struct ChildStream {
  enum class Kind { inherit, nullDevice, descriptor };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::descriptor; the caller keeps owning it

  static ChildStream inherited() { return {Kind::inherit, -1}; }
  static ChildStream null() { return {Kind::nullDevice, -1}; }
  static ChildStream to(int descriptor) { return {Kind::descriptor, descriptor}; }
};

struct SpawnOptions {
  std::filesystem::path executable;   // no search path, no shell
  std::vector<std::string> arguments;  // after argv[0], which is the executable's path
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value" each
  std::optional<std::filesystem::path> workingDirectory;
  bool newSession = false;  // the child leads a session of its own (setsid)
  ChildStream input = ChildStream::inherited();
  ChildStream output = ChildStream::inherited();
  ChildStream error = ChildStream::inherited();

  // A child that lives on apart from this process: a session of its own, every standard stream
  // on the null device.
  static SpawnOptions detached() {
    SpawnOptions options;
    options.newSession = true;
    options.input = ChildStream::null();
    options.output = ChildStream::null();
    options.error = ChildStream::null();
    return options;
  }
};

// Starts the child and returns its id. Signal dispositions and mask are reset to the defaults in
// the child. When the program cannot be started (missing, not executable, bad working folder),
// throws std::system_error whose text is "cannot start <path>: " and the system's description.
pid_t spawnProcess(const SpawnOptions& options);

// Parks the calling thread until the process ends; signals that merely wake it are ignored. The
// main thread of a tool whose work runs on another thread waits here.
[[noreturn]] void idleForever();

// This process's id.
pid_t currentProcessId();

// Whether the process `pid` (greater than 0) exists, also when this process may not signal it. A
// child that ended but is not collected yet still exists.
bool processExists(pid_t pid);

// Asks the process `pid` to end (SIGTERM); ignores every failure.
void stopProcess(pid_t pid);

// Ends the process `pid` at once (SIGKILL); ignores every failure.
void killProcess(pid_t pid);

// One process, held from the moment it is opened: unlike its id, which the system gives to a later
// process once this one is collected, the handle never names any other process. Signals through
// it reach that process or nobody. Not thread-safe: one owner at a time.
class ProcessHandle {
 public:
  // A handle on the process `pid` (greater than 0) names now; nothing when there is none. Throws
  // std::system_error when the system gives no handle (no descriptors left, no such call).
  static std::optional<ProcessHandle> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // Whether the process has not ended yet; one that ended but is not collected has ended.
  bool running() const;
  // Asks it to end (SIGTERM); false when it is already gone, else true. Other failures are ignored.
  bool stop();
  // Ends it at once (SIGKILL); false when it is already gone, else true.
  bool kill();

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  bool send(int signal);

  pid_t pid_;
  UniqueFd fd_;
};

// Collects the child `pid` if it has ended; true when it was collected now. Never blocks; false
// for a process that is still running or is not a child of this process.
bool reapIfChild(pid_t pid);

// Blocks until the child `pid` ends and returns its wait status; -1 when it is not a child.
int waitForChild(pid_t pid);

// Whether the wait status `status` tells of a process that ended by itself with exit code 0; the
// -1 of waitForChild says no.
bool exitedCleanly(int status);

// A child that is waited for when the owner goes, so that no path leaves a zombie behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) waitForChild(pid_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status; may be called once.
  int wait() {
    int status = waitForChild(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace quorvelle::platform
