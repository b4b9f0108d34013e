/*
 * Checks that takeUpInterrupted settles every place a killed helper can leave the old and new
 * bundles, using one table of scenes staged in a temporary Apps folder. For each scene, set builds
 * both bundles and tags each with a which.txt holding its version. It then writes the journal, and
 * optionally a ready or note file and a saved outcome, and moves the bundles to where the scene
 * says. After the take-up, whereIs finds each bundle by its tag. The test then checks the case
 * found, where each bundle ended, whether the journal is left and, for a roll-back, the saved
 * result.
 */
#include "install/interrupted_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/update_self_check.h"
#include "quorvelle/location/update_state.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::ScriptMode;

// nowhere maps to an empty path in place, so set removes a bundle that is nowhere instead of
// moving it.
enum class At { nowhere, live, staged, previous, failed };
// note writes the self-check note file beside the ready path instead of the ready file itself.
enum class Said { nothing, ready, note };

// Where a killed helper left the two bundles, and what it had written by then.
struct Scene {
  const char* name;
  At oldAt;
  At newAt;
  JournalPhase phase;
  bool recorded;
  Said said;
  // The extra bundle is made for version 9.9, which whereIs never looks for, so it does not change
  // where 1.0 and 2.0 are reported.
  bool someoneElsesAtLive;
  // What taking it up finds, and where the bundles are afterwards.
  Interrupted found;
  At oldEnds;
  At newEnds;
};

class InterruptedInstallTest : public ::testing::Test {
 protected:
  fs::path place(At at) const {
    switch (at) {
      case At::live: return paths.live();
      case At::staged: return paths.staged("2.0");
      case At::previous: return paths.previous(stamp);
      case At::failed: return paths.failed("2.0", stamp);
      case At::nowhere: break;
    }
    return {};
  }

  // The bundle of `version` wherever it is now; nowhere when neither place holds it.
  At whereIs(const std::string& version) const {
    // Places are searched in this order, so a version found in two places is reported at the first
    // of them.
    for (At at : {At::live, At::staged, At::previous, At::failed}) {
      const fs::path which = place(at) / "Contents/which.txt";
      if (fs::exists(which) && testing::readFile(which) == version) return at;
    }
    return At::nowhere;
  }

  fs::path bundle(const std::string& version, At at) {
    // Built under made-<version> and then renamed, so the bundle's folder name comes from
    // place(at) rather than from the builder.
    const fs::path made = testing::makeScriptBundle(dir / ("made-" + version), ScriptMode::signalsReady, version, marker);
    testing::writeFile(made / "Contents/which.txt", version);
    fs::create_directories(place(at).parent_path());
    fs::rename(made, place(at));
    return place(at);
  }

  InstallJournal set(const Scene& scene) {
    fs::create_directories(paths.workFolder());
    InstallJournal journal;
    journal.phase = scene.phase;
    journal.version = "2.0";
    journal.stamp = stamp;
    journal.at = 1;
    // Made where the helper first saw them, then moved to where the kill left them.
    journal.oldBundle = *JournalBundle::at(bundle("1.0", At::live));
    journal.newBundle = *JournalBundle::at(bundle("2.0", At::staged));
    fs::path oldNow = place(At::live), newNow = place(At::staged);
    const fs::path parked = dir / "parked";
    // The old bundle is parked outside Apps first, so that moving the new one to the live path
    // finds that path empty.
    fs::rename(oldNow, parked);
    if (scene.newAt == At::nowhere) {
      fs::remove_all(newNow);
    } else if (scene.newAt != At::staged) {
      fs::create_directories(place(scene.newAt).parent_path());
      fs::rename(newNow, place(scene.newAt));
    }
    if (scene.oldAt == At::nowhere) {
      fs::remove_all(parked);
    } else {
      fs::create_directories(place(scene.oldAt).parent_path());
      fs::rename(parked, place(scene.oldAt));
    }
    if (scene.someoneElsesAtLive) testing::makeScriptBundle(paths.live().parent_path(), ScriptMode::signalsReady, "9.9", marker);
    if (scene.said != Said::nothing) {
      // The ready path is keyed by the same token the journal records as started.
      journal.started = JournalStart{"token", 0, 0};
      const fs::path ready = paths.readyFile("token");
      testing::writeFile(scene.said == Said::ready ? ready : UpdateSelfCheck::noteFile(ready), "");
    }
    if (scene.recorded) {
      UpdateState state;
      // An ok outcome for 2.0 is saved, and the test expects install.recorded to report exactly
      // this.
      state.record(UpdateOutcome::ok, "2.0", "");
      state.save(paths.stateFile());
    }
    journal.save(paths.journalFile());
    return journal;
  }

  testing::TempDir dir;
  fs::path marker = dir / "marker.txt";
  UpdatePaths paths{dir / "Apps" / "Quorvelle.app"};
  std::string stamp = "20260101-000000";
  std::vector<std::string> lines;
  InstallSteps steps{[this](const std::string& line) { lines.push_back(line); }};
};

// The one table both the next helper and the app's start go by.
TEST_F(InterruptedInstallTest, EveryPlaceAKillLeavesTheBundlesIsTakenUpTheSameWay) {
  using I = Interrupted;
  using P = JournalPhase;
  // For example, in "live moved aside, old one gone" the old bundle is nowhere and the new one is
  // staged. The new one is moved in and found as awaitsJudgement, since no old bundle can go back.
  const Scene scenes[] = {
      {"exchanged, not judged", At::staged, At::live, P::install, false, Said::nothing, false, I::awaitsJudgement,
       At::previous, At::live},
      {"moved in, said it is up", At::previous, At::live, P::install, false, Said::ready, false, I::saidUp, At::previous,
       At::live},
      {"moved in, failed its self-check", At::previous, At::live, P::install, false, Said::note, false,
       I::failedSelfCheck, At::previous, At::live},
      {"moved in, outcome saved", At::previous, At::live, P::install, true, Said::ready, false, I::outcomeSaved,
       At::previous, At::live},
      {"going back decided", At::previous, At::live, P::rollback, false, Said::nothing, false, I::goingBack,
       At::previous, At::live},
      {"swapped back, new one not moved out", At::live, At::previous, P::rollback, false, Said::nothing, false,
       I::rolledBack, At::live, At::failed},
      {"checked, never swapped", At::live, At::staged, P::install, false, Said::nothing, false, I::neverSwapped,
       At::live, At::staged},
      {"live moved aside, new one not in", At::previous, At::staged, P::install, false, Said::nothing, false,
       I::neverSwapped, At::live, At::staged},
      {"live moved aside, old one gone", At::nowhere, At::staged, P::install, false, Said::nothing, false,
       I::awaitsJudgement, At::nowhere, At::live},
      {"new one moved out, old one not back", At::previous, At::failed, P::rollback, false, Said::nothing, false,
       I::rolledBack, At::live, At::failed},
      {"someone else's bundle at the live path", At::previous, At::staged, P::install, false, Said::nothing, true,
       I::notOurs, At::previous, At::staged},
      {"both gone", At::nowhere, At::nowhere, P::install, false, Said::nothing, false, I::lost, At::nowhere,
       At::nowhere},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    // The Apps tree is cleared so that each scene starts with no bundles left from the one before.
    fs::remove_all(dir / "Apps");
    const InstallJournal journal = set(scene);

    // A move timeout of zero makes each move one attempt, with no retries.
    const InterruptedInstall install = takeUpInterrupted(paths, journal, steps, 0);
    EXPECT_EQ(install.found, scene.found);
    EXPECT_EQ(whereIs("1.0"), scene.oldEnds);
    EXPECT_EQ(whereIs("2.0"), scene.newEnds);
    EXPECT_EQ(install.recorded, scene.recorded);
    // Only the cases ended here end the journal; the rest are the caller's to end.
    const bool endedHere = scene.found == I::rolledBack || scene.found == I::notOurs;
    // A journal ended here is removed, so its file exists only for the cases left to the caller.
    EXPECT_EQ(fs::exists(paths.journalFile()), !endedHere);
    if (scene.found == I::rolledBack) {
      EXPECT_EQ(UpdateState::load(paths.stateFile()).lastResult, UpdateOutcome::rolledBack);
    }
  }
}

}  // namespace
}  // namespace quorvelle
