// The installer's seam for starting, watching and stopping the app. Every operation blocks the
// calling thread; a runner is used from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"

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
  // may stop it. The caller has made sure that the id still names that process.
  virtual void adopt(pid_t pid) { (void)pid; }
};

// Starts the bundle's executable directly (Contents/MacOS/ + CFBundleExecutable, or the bundle's
// name without extension): its own session, standard streams on the null device, no inherited
// descriptors. Reaps its own children so that a child that exited is seen gone at once.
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
  void adopt(pid_t pid) override;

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
};

}  // namespace quorvelle
