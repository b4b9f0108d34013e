// state.json saved by two processes at once: one records outcomes as the helper does, under the
// work folder's lock; the other keeps the user's answers as the app does. Every save of each must
// be in the file at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "location/work_folder.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string writerExe = QUORVELLE_STATE_WRITER_EXE;

TEST(StateWriters, TwoProcessesSavingAtOnceLoseNoSave) {
  const int saves = 300;
  const auto limit = testing::scaledSeconds(240s);
  testing::TempDir tmp;
  const UpdatePaths paths{tmp / "Apps/Quorvelle.app"};
  makeWorkFolder(paths);
  const fs::path go = tmp / "go";
  auto writer = [&](const std::string& role) {
    return std::async(std::launch::async, [&, role] {
      return testing::runChild({writerExe, role, paths.live().string(), std::to_string(saves), go.string()}, limit);
    });
  };
  auto helper = writer("helper");
  auto app = writer("app");
  testing::writeFile(go, "");
  const testing::ChildResult helperRun = helper.get();
  const testing::ChildResult appRun = app.get();
  ASSERT_EQ(helperRun.status, 0) << helperRun.err;
  ASSERT_EQ(appRun.status, 0) << appRun.err;

  const UpdateState state = UpdateState::load(paths.stateFile());
  auto missing = [&](const std::string& prefix) {
    int lost = 0;
    for (int i = 0; i < saves; ++i) {
      const std::string version = prefix + std::to_string(i);
      if (std::find(state.skipVersions.begin(), state.skipVersions.end(), version) == state.skipVersions.end()) ++lost;
    }
    return lost;
  };
  EXPECT_EQ(missing("helper-"), 0) << "saves of the helper lost";
  EXPECT_EQ(missing("app-"), 0) << "saves of the app lost";
  EXPECT_EQ(state.skipVersions.size(), 2u * saves);
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastVersion, "helper-" + std::to_string(saves - 1));
}

}  // namespace
}  // namespace quorvelle
