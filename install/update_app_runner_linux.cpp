#include "install/update_app_runner.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include "quorvelle/install/update_health_check.h"
#include "quorvelle/install/update_ready.h"
#include "install/update_self_check.h"
#include "platform/bundle_info.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/environment.h"
#include "base/mutex.h"
#include "platform/process.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool fileExists(const fs::path& file) {
  std::error_code ignored;
  return platform::disk::exists(file, ignored);
}

}  // namespace

WorkspaceRunner::~WorkspaceRunner() {
  // Children that already ended are collected; the app itself lives on after the helper.
  for (pid_t pid : started_) platform::reapIfChild(pid);
}

bool WorkspaceRunner::alive(pid_t pid) {
  // Not a single process: kill() would address a whole group.
  if (pid <= 0) return false;
  if (auto adopted = adopted_.find(pid); adopted != adopted_.end()) {
    const bool running = adopted->second.running();
    // Also a child of ours (adopted back after a restart of the run): collected like the others.
    if (!running && started_.count(pid) && !reaped_.count(pid) && platform::reapIfChild(pid)) reaped_.insert(pid);
    return running;
  }
  if (reaped_.count(pid)) return false;
  if (started_.count(pid) && platform::reapIfChild(pid)) {
    reaped_.insert(pid);
    return false;
  }
  // A zombie child would still answer; ours are collected above, others are not ours to collect.
  return platform::processExists(pid);
}

bool WorkspaceRunner::waitExit(pid_t pid, double timeout) {
  const auto deadline = platform::deadlineAfter(timeout);
  while (Clock::now() < deadline) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return !alive(pid);
}

namespace {

// One launch, shared by `start` and the thread that performs it, which outlives `start` when it
// gives up waiting.
struct Launch {
  base::Mutex mutex;
  std::condition_variable finished;
  bool done QUORVELLE_GUARDED_BY(mutex) = false;
  bool abandoned QUORVELLE_GUARDED_BY(mutex) = false;
  pid_t pid QUORVELLE_GUARDED_BY(mutex) = -1;
  std::exception_ptr error QUORVELLE_GUARDED_BY(mutex);
};

void perform(const std::shared_ptr<Launch>& launch, const fs::path& app, platform::SpawnOptions options) {
  pid_t pid = -1;
  std::exception_ptr error;
  try {
    options.executable = platform::bundleExecutable(app);
    pid = platform::spawnProcess(options);
  } catch (...) {
    error = std::current_exception();
  }
  {
    base::MutexLock hold(launch->mutex);
    if (!launch->abandoned) {
      launch->pid = pid;
      launch->error = error;
      launch->done = true;
      launch->finished.notify_one();
      return;
    }
  }
  // The installer has moved on (it may be starting the other version): this one must not run.
  if (pid > 0) {
    platform::killProcess(pid);
    platform::waitForChild(pid);
  }
}

}  // namespace

pid_t WorkspaceRunner::start(const fs::path& app, const std::vector<std::string>& args,
                             const std::optional<fs::path>& readyFile) {
  return launch(app, args, readyFile, false);
}

pid_t WorkspaceRunner::startForHealthCheck(const fs::path& app, const std::vector<std::string>& args,
                                           const fs::path& readyFile) {
  return launch(app, args, readyFile, true);
}

pid_t WorkspaceRunner::launch(const fs::path& app, const std::vector<std::string>& args,
                              const std::optional<fs::path>& readyFile, bool healthCheck) {
  platform::SpawnOptions options = platform::SpawnOptions::detached();
  options.arguments = args;
  // An inherited ready variable would point the old version at a file nobody waits for; an
  // inherited health-check one would keep a version the user asked for off the screen.
  const std::string health = UpdateReady::healthCheckVariable;
  for (std::string& entry : platform::environmentWithout(UpdateReady::variable)) {
    if (entry != health && !entry.starts_with(health + "=")) options.environment.push_back(std::move(entry));
  }
  if (readyFile) options.environment.push_back(std::string(UpdateReady::variable) + "=" + readyFile->string());
  if (healthCheck) options.environment.push_back(std::string(UpdateReady::healthCheckVariable) + "=1");
  // Like a launch by the desktop: the root folder, not the helper's folder that the next update
  // deletes.
  options.workingDirectory = "/";

  // Reading the information list and the exec itself are the parts that can hang; a thread that
  // hangs is left behind, since nothing can interrupt it.
  auto launch = std::make_shared<Launch>();
  std::thread(perform, launch, app, std::move(options)).detach();
  const auto deadline = platform::deadlineAfter(launchTimeout);
  base::MutexLock hold(launch->mutex);
  while (!launch->done) {
    if (!launch->mutex.waitUntil(launch->finished, deadline) && !launch->done) {
      launch->abandoned = true;
      throw UpdateError(UpdateErrorCode::startTimeout, app.string());
    }
  }
  // A start failure is the launcher's own error and passes through unchanged.
  if (launch->error) std::rethrow_exception(launch->error);
  pid_t pid = launch->pid;
  if (pid > 0) {
    started_.insert(pid);
    // The id of a child collected earlier, or of an adopted process that has ended, given out
    // again: this one is ours and alive.
    reaped_.erase(pid);
    adopted_.erase(pid);
  }
  return pid;
}

bool WorkspaceRunner::waitReady(pid_t pid, const fs::path& readyFile, double timeout) {
  const auto deadline = platform::deadlineAfter(timeout);
  if (Clock::now() >= deadline) return false;
  for (;;) {
    if (fileExists(readyFile)) return true;
    // A version that failed its self-check never signals, and says so at once.
    if (fileExists(UpdateSelfCheck::noteFile(readyFile))) return false;
    // The app may write the file and exit at once; look once more before giving up on it.
    if (!alive(pid)) return fileExists(readyFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (Clock::now() >= deadline) return false;
  }
}

void WorkspaceRunner::kill(pid_t pid) {
  if (auto adopted = adopted_.find(pid); adopted != adopted_.end()) {
    // Already gone: its id may name a stranger by now, who gets nothing.
    if (!adopted->second.stop()) return;
    if (waitExit(pid, 10)) return;
    adopted->second.kill();
    return;
  }
  if (!started_.count(pid)) return;
  if (!alive(pid)) return;
  platform::stopProcess(pid);
  if (waitExit(pid, 10)) return;
  platform::killProcess(pid);
}

bool WorkspaceRunner::adopt(pid_t pid, uint64_t startTime) {
  if (pid <= 0) return false;
  if (auto adopted = adopted_.find(pid); adopted != adopted_.end()) return adopted->second.running();
  // The handle is taken before the id is checked: once the check passes, it holds that very
  // process, whatever happens to the id afterwards.
  std::optional<platform::ProcessHandle> handle = platform::ProcessHandle::open(pid);
  if (!handle) return false;
  const std::optional<uint64_t> startedAt = platform::processStartTime(pid);
  if (!startedAt || (startTime != 0 && *startedAt != startTime)) return false;
  adopted_.emplace(pid, std::move(*handle));
  return true;
}

}  // namespace quorvelle
