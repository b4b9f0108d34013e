// The helper side of an install: swaps a staged release in, starts it, waits for it to say it is
// up, and rolls back when it does not. Runs start to end on the helper's command worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/update_code_check.h"
#include "install/update_app_runner.h"
#include "location/update_paths.h"
#include "location/update_state.h"
#include "release/update_keys.h"
#include "release/update_manifest.h"

namespace quorvelle {

struct ApplyRequest {
  std::filesystem::path live;
  std::string version;
  pid_t waitPid = 0;
  std::vector<std::string> args;
  double readyTimeout = 90;
  double moveTimeout = 60;
  double exitTimeout = 300;
  int keep = 3;

  ApplyRequest(std::filesystem::path live_, std::string version_, pid_t waitPid_, std::vector<std::string> args_)
      : live(std::move(live_)), version(std::move(version_)), waitPid(waitPid_), args(std::move(args_)) {}
};

class UpdateInstaller {
 public:
  using Log = std::function<void(const std::string& line)>;

  static constexpr const char* readyVariable = "QUORVELLE_UPDATE_READY";

  UpdateInstaller(std::shared_ptr<UpdateAppRunner> runner, std::shared_ptr<const UpdateKeys> keys,
                  std::shared_ptr<const UpdateCodeCheck> codeCheck, Log log);

  // "ok", "rolled_back" or "failed". Never throws.
  std::string apply(const ApplyRequest& request);

  // "yyyyMMdd-HHmmss" in local time.
  static std::string stamp(std::chrono::system_clock::time_point date = std::chrono::system_clock::now());
  // Returns when the staged tree holds exactly the manifest's files; throws UpdateError
  // ("staged_extra", "hash_mismatch", "staged_missing") or a file error. Any thread.
  static void checkStaged(const std::filesystem::path& staged, const UpdateManifest& manifest);

 private:
  friend class UpdateInstallerStepsTest;  // the steps are tested one by one

  bool move(const std::filesystem::path& from, const std::filesystem::path& to, double timeout);
  // Deletes only prev- folders directly inside `paths`' work folder; other entries are dropped
  // from the list without touching what they name.
  void prune(UpdateState& state, int keep, const UpdatePaths& paths);
  void save(const UpdateState& state, const UpdatePaths& paths);
  void startOld(const UpdatePaths& paths, const std::vector<std::string>& args);
  void removeIfEmpty(const std::filesystem::path& folder);

  std::shared_ptr<UpdateAppRunner> runner_;
  std::shared_ptr<const UpdateKeys> keys_;
  std::shared_ptr<const UpdateCodeCheck> codeCheck_;
  Log log_;
};

}  // namespace quorvelle
