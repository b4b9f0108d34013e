// The crash points the helper passes on the install road, on both roads (one exchange, or two
// moves where the file system cannot exchange) and both outcomes: the one list that the crash-point
// tests (a kill) and the power-cut tests (a kill, then a cut) walk.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::cli {

struct RoadStep {
  const char* point;
  quorvelle::testing::ScriptMode newVersion;  // signalsReady reaches the steps of a success, exitsAtOnce those of a roll-back
  bool exchange;  // false: as on a file system without exchange, the bundles move one by one
};

inline constexpr quorvelle::testing::ScriptMode up = quorvelle::testing::ScriptMode::signalsReady;
inline constexpr quorvelle::testing::ScriptMode down = quorvelle::testing::ScriptMode::exitsAtOnce;

inline constexpr RoadStep kRoadSteps[] = {
    {"checked", up, true},
    {"atomic_write_before_rename#1", up, true},  // the journal's write
    {"journal_written", up, true},
    {"swapped", up, true},
    {"staged_moved_in", up, true},
    {"atomic_write_before_rename#2", up, true},  // the start's record
    {"atomic_write_before_rename#3", up, true},  // which process was started
    {"new_version_started", up, true},
    {"new_version_up", up, true},
    {"atomic_write_before_rename#4", up, true},  // the state's write
    {"state_saved", up, true},
    {"live_moved_aside", up, false},
    {"staged_moved_in", up, false},
    {"new_version_stopped", down, true},
    {"atomic_write_before_rename#4", down, true},  // the journal's decision to go back
    {"old_version_swapped_back", down, true},
    {"old_version_moved_back", down, true},
    {"atomic_write_before_rename#5", down, true},  // the state's write
    {"new_version_moved_out", down, false},
    {"old_version_moved_back", down, false},
};

// A test name: the point with "#" as "_", then the outcome and the road.
inline std::string stepName(const RoadStep& step) {
  std::string name = step.point;
  for (char& c : name) {
    if (c == '#') c = '_';
  }
  return name + (step.newVersion == up ? "_success" : "_rollback") + (step.exchange ? "" : "_two_moves");
}

// Where a whole copy of the bundle with this snapshot is: "live", the work folder's entry that
// holds it ("prev-", "failed-", "update-"), or "nowhere".
inline std::string whereIs(const std::filesystem::path& live, const std::filesystem::path& workFolder,
                           const std::string& snapshot) {
  if (quorvelle::testing::treeSnapshot(live) == snapshot) return "live";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(workFolder, ec)) {
    if (quorvelle::testing::treeSnapshot(entry.path() / live.filename()) == snapshot) {
      std::string name = entry.path().filename().string();
      return name.substr(0, name.find('-') + 1);
    }
  }
  return "nowhere";
}

}  // namespace quorvelle::cli
