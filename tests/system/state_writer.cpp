// A writer of state.json for the test of two writers at once: "helper" records outcomes as the
// installer does, holding the work folder's lock as a helper run does; "app" keeps the user's
// skips as the app does. Each save leaves a version of its own on skipVersions, so a lost save
// shows as a missing entry.
//
//   quorvelle_state_writer helper|app BUNDLE COUNT GO_FILE
//
// Waits for GO_FILE (so that both writers start together), then saves COUNT times. Exit 0 when
// every save was made, 1 otherwise, 2 for a wrong command line.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "install/install_steps.h"
#include "location/work_folder_lock.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "quorvelle/release/update_keys.h"
#include "service/install_later.h"

int main(int argc, char** argv) {
  using namespace quorvelle;
  namespace fs = std::filesystem;
  if (argc != 5) {
    std::cerr << "usage: quorvelle_state_writer helper|app BUNDLE COUNT GO_FILE\n";
    return 2;
  }
  const std::string role = argv[1];
  const UpdatePaths paths{fs::path(argv[2])};
  const int count = std::stoi(argv[3]);
  const fs::path go = argv[4];
  // The test's own limit ends a writer that never sees the signal.
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  bool failed = false;
  auto log = [&](const std::string& line) {
    std::cerr << line << "\n";
    failed = true;
  };
  if (role == "helper") {
    // Held for the whole run, as the installer holds it: the state's lock must not meet it.
    const std::optional<WorkFolderLock> held = WorkFolderLock::tryTake(paths);
    if (!held) return 1;
    InstallSteps steps(log);
    UpdateState state = UpdateState::load(paths.stateFile());
    for (int i = 0; i < count; ++i) {
      steps.save(state, paths, [&](UpdateState& now) { now.record(UpdateOutcome::rolledBack, "helper-" + std::to_string(i), ""); });
    }
  } else if (role == "app") {
    UpdateInstallLater later(paths, *UpdateKeys::builtIn(), UpdateVersion(1, 0), log);
    for (int i = 0; i < count; ++i) later.skip("app-" + std::to_string(i));
  } else {
    return 2;
  }
  return failed ? 1 : 0;
}
