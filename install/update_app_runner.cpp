#include "install/update_app_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "install/update_installer.h"
#include "platform/bundle_info.h"
#include "platform/process.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point deadlineAfter(double seconds) {
  if (seconds <= 0) return Clock::now();
  // Far beyond any real wait, and small enough not to overflow the clock.
  if (seconds > 1e9) seconds = 1e9;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool fileExists(const fs::path& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0;
}

// The bundle's main program: Contents/MacOS/ + CFBundleExecutable, else the bundle's name.
fs::path executableOf(const fs::path& app) {
  std::optional<std::string> name = platform::bundleInfoString(app, "CFBundleExecutable");
  if (!name || name->empty()) {
    std::string bundle = app.filename().string();
    size_t dot = bundle.rfind('.');
    name = dot == std::string::npos || dot == 0 ? bundle : bundle.substr(0, dot);
  }
  return app / "Contents" / "MacOS" / *name;
}

}  // namespace

WorkspaceRunner::~WorkspaceRunner() {
  // Children that already ended are collected; the app itself lives on after the helper.
  for (pid_t pid : started_) platform::reapIfChild(pid);
}

bool WorkspaceRunner::alive(pid_t pid) {
  // Not a single process: kill() would address a whole group.
  if (pid <= 0) return false;
  if (reaped_.count(pid)) return false;
  if (started_.count(pid) && platform::reapIfChild(pid)) {
    reaped_.insert(pid);
    return false;
  }
  // A zombie child would still answer; ours are collected above, others are not ours to collect.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool WorkspaceRunner::waitExit(pid_t pid, double timeout) {
  Clock::time_point deadline = deadlineAfter(timeout);
  while (Clock::now() < deadline) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return !alive(pid);
}

pid_t WorkspaceRunner::start(const fs::path& app, const std::vector<std::string>& args,
                             const std::optional<fs::path>& readyFile) {
  platform::SpawnOptions options;
  options.executable = executableOf(app);
  options.arguments = args;
  const std::string prefix = std::string(UpdateInstaller::readyVariable) + "=";
  for (std::string& entry : platform::environmentEntries()) {
    // An inherited ready variable would point the old version at a file nobody waits for.
    if (entry.rfind(prefix, 0) == 0) continue;
    options.environment.push_back(std::move(entry));
  }
  if (readyFile) options.environment.push_back(prefix + readyFile->string());
  // Like a launch by the desktop: the root folder, not the helper's folder that the next update
  // deletes.
  options.workingDirectory = "/";
  options.newSession = true;
  options.input = platform::ChildStream::null();
  options.output = platform::ChildStream::null();
  options.error = platform::ChildStream::null();
  // A direct spawn answers at once, so the launch bound (launchTimeout) is never reached here;
  // a start failure is the launcher's own error and passes through unchanged.
  pid_t pid = platform::spawnProcess(options);
  if (pid > 0) started_.insert(pid);
  return pid;
}

bool WorkspaceRunner::waitReady(pid_t pid, const fs::path& readyFile, double timeout) {
  Clock::time_point deadline = deadlineAfter(timeout);
  if (Clock::now() >= deadline) return false;
  for (;;) {
    if (fileExists(readyFile)) return true;
    // The app may write the file and exit at once; look once more before giving up on it.
    if (!alive(pid)) return fileExists(readyFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (Clock::now() >= deadline) return false;
  }
}

void WorkspaceRunner::kill(pid_t pid) {
  if (!started_.count(pid)) return;
  if (!alive(pid)) return;
  ::kill(pid, SIGTERM);
  if (waitExit(pid, 10)) return;
  ::kill(pid, SIGKILL);
}

}  // namespace quorvelle
