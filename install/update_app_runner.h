// The installer's seam for starting, watching and stopping the app. Every operation blocks the
// calling thread; a runner is used from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "quorvelle/platform/process_info.h"

namespace quorvelle {

class UpdateAppRunner {
 public:
  virtual ~UpdateAppRunner() = default;
  // True when the process is gone; false when it still exists after `timeout` seconds.
  virtual bool waitExit(pid_t pid, double timeout) = 0;
  // Starts the bundle as a new instance; with a ready file, the new process gets
  // QUORVELLE_UPDATE_READY set to its path. Throws UpdateError "start_timeout" or the launcher's error.
  virtual pid_t start(const std::filesystem::path& app, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& readyFile) = 0;
  // Starts it as `start` does, with QUORVELLE_UPDATE_HEALTH_CHECK set as well, for a version that
  // must show nothing (quorvelle/install/update_health_check.h). A runner that cannot set the variable
  // starts it as `start` does.
  virtual pid_t startForHealthCheck(const std::filesystem::path& app, const std::vector<std::string>& args,
                                    const std::filesystem::path& readyFile) {
    return start(app, args, readyFile);
  }
  // True when the ready file exists (also when the process ended right after writing it).
  virtual bool waitReady(pid_t pid, const std::filesystem::path& readyFile, double timeout) = 0;
  // Stops a process that this runner started or adopted: SIGTERM, up to 10 s, then SIGKILL.
  virtual void kill(pid_t pid) = 0;
  // Takes on a process that another run started (the new version being judged), so that `kill`
  // may stop it: true when `pid` still names the process that started at `startTime`
  // (platform::processStartTime; 0 when not known, taken on trust). Checked once, here: later
  // waits and signals address that process, never a later one given its id. Adopting it again
  // answers whether it still runs. Throws std::system_error when the system cannot hold it.
  virtual bool adopt(pid_t pid, uint64_t startTime) {
    if (pid <= 0) return false;
    const std::optional<uint64_t> startedAt = platform::processStartTime(pid);
    return startedAt && (startTime == 0 || *startedAt == startTime);
  }
};

// Starts the bundle's executable directly (Contents/MacOS/ + CFBundleExecutable, or the bundle's
// name without extension): its own session, standard streams on the null device, no inherited
// descriptors. Reaps its own children so that a child that exited is seen gone at once; watches
// and stops an adopted process through a handle on it.
// A launch can hang (an information list that is a FIFO, a program on a stalled file system), so
// `start` gives up after `launchTimeout` seconds with "start_timeout"; a launch that completes
// after that is killed at once, so no instance appears late.
class WorkspaceRunner : public UpdateAppRunner {
 public:
  WorkspaceRunner() = default;
  ~WorkspaceRunner() override;

  bool waitExit(pid_t pid, double timeout) override;
  pid_t start(const std::filesystem::path& app, const std::vector<std::string>& args,
              const std::optional<std::filesystem::path>& readyFile) override;
  pid_t startForHealthCheck(const std::filesystem::path& app, const std::vector<std::string>& args,
                            const std::filesystem::path& readyFile) override;
  bool waitReady(pid_t pid, const std::filesystem::path& readyFile, double timeout) override;
  void kill(pid_t pid) override;
  bool adopt(pid_t pid, uint64_t startTime) override;

  double launchTimeout = 60;

 private:
  pid_t launch(const std::filesystem::path& app, const std::vector<std::string>& args,
               const std::optional<std::filesystem::path>& readyFile, bool healthCheck);
  // Whether `pid` still exists; collects it first when it is one of ours that has ended.
  bool alive(pid_t pid);

  std::set<pid_t> started_;
  // Children of ours already collected: their ids may be reused by strangers, so they are gone
  // and never signalled, until `start` gets one of them back for a child of ours.
  std::set<pid_t> reaped_;
  // Processes of other runs, each held from its check on: their ids are never signalled.
  std::map<pid_t, platform::ProcessHandle> adopted_;
};

}  // namespace quorvelle
